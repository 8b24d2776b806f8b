#pragma once

#include "preview/preview_voices.h"

/** The preview's voices (and its other vector code) take at most `width` lanes for as long as
    this lives. */
class VoiceWidth
{
public:
    explicit VoiceWidth(int width) { qd::vel::limitVoiceVectors(width); }
    ~VoiceWidth() { qd::vel::limitVoiceVectors(0); }
    VoiceWidth(const VoiceWidth&) = delete;
    VoiceWidth& operator=(const VoiceWidth&) = delete;
};
