#pragma once
// A home of the test program's own: HOME and the XDG folders point into a fresh temporary
// folder while it lives, so a processor made with its default constructor finds none of the
// developer's user presets, and a capture with default settings writes nowhere near the
// developer's music. Made first thing in main, before anything reads the environment; the
// folder is removed at the end.

#include <cstdio>
#include <cstdlib>
#include <string>

#include <ftw.h>
#include <unistd.h>

namespace testing_support
{
class PrivateHome
{
public:
    /** Main thread, before the tests start. */
    PrivateHome()
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/velmora-test-home-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr)
        {
            std::perror("velmora tests: no temporary home folder");
            std::exit(1);
        }
        folder = pattern;
        setenv("HOME", folder.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (folder + "/.config").c_str(), 1);
        setenv("XDG_DATA_HOME", (folder + "/.local/share").c_str(), 1);
        // The music folder comes from HOME's user-dirs file, which does not exist here: it is
        // $HOME/Music.
        unsetenv("XDG_MUSIC_DIR");
    }
    ~PrivateHome()
    {
        nftw(
            folder.c_str(),
            [](const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); },
            16, FTW_DEPTH | FTW_PHYS);
    }
    PrivateHome(const PrivateHome&) = delete;
    PrivateHome& operator=(const PrivateHome&) = delete;

private:
    std::string folder;
};
} // namespace testing_support
