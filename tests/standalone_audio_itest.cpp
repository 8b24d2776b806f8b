// The standalone application's audio as a user meets it, on the test run's display. Started
// where no audio device opens, its message line says so. Started on a JACK server (jackd with
// its dummy driver, under a server name of the test's own), it plays as the JACK client
// "Velmora": its ports are recorded with jack_rec and must hold the preview's sound, and its
// orbit view moves and sparks. Both start the application as a user's saved settings make it
// start: the audio device and the plug-in's state (Play on) are in its settings file, written
// with the framework's own settings class. The pictures stay in the build's test-artefacts
// folder for a person to look at.

#include "tests/child_program.h"
#include "tests/screen_picture.h"
#include "tests/x_screen.h"
#include "ui/editor.h"

#include <gtest/gtest.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace qd::vel;
using namespace qd::vel::ui;
using testing_support::Program;
using testing_support::waitUntil;

namespace
{
/** Environment variables set for the programs the test starts, as they were again afterwards. */
class ScopedEnvironment
{
public:
    ~ScopedEnvironment()
    {
        for (const auto& [name, value] : previous)
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
    }
    void set(const std::string& name, const juce::String& value)
    {
        remember(name);
        setenv(name.c_str(), value.toRawUTF8(), 1);
    }
    void unset(const std::string& name)
    {
        remember(name);
        unsetenv(name.c_str());
    }

private:
    void remember(const std::string& name)
    {
        if (previous.count(name) == 0)
        {
            const char* value = std::getenv(name.c_str());
            previous[name] = value != nullptr ? std::optional<std::string>(value) : std::nullopt;
        }
    }
    std::map<std::string, std::optional<std::string>> previous;
};

/** A fresh home for the application, with the settings file the standalone application reads
    at start: the audio device (`audioSetup`: a DEVICESETUP element, or none for the
    framework's default choice) and the plug-in's state with Play on. Every program started
    while it lives sees it as HOME. ALSA reads an empty configuration there, so no sound card of
    the machine takes part: the application plays through the device the test chose, or none. */
class ApplicationHome
{
public:
    ApplicationHome(ScopedEnvironment& env, std::unique_ptr<juce::XmlElement> audioSetup)
    {
        folder.getFile().createDirectory();
        env.set("HOME", home().getFullPathName());
        env.set("XDG_CONFIG_HOME", home().getChildFile(".config").getFullPathName());
        env.unset("VELMORA_SNAPSHOT");
        const auto alsaConfig = home().getChildFile("alsa.conf");
        alsaConfig.create();
        env.set("ALSA_CONFIG_PATH", alsaConfig.getFullPathName());

        juce::PropertiesFile::Options options;
        options.applicationName = "Velmora";
        options.filenameSuffix = ".settings";
        juce::PropertiesFile settings(home().getChildFile(".config/Velmora.settings"), options);
        if (audioSetup != nullptr)
            settings.setValue("audioSetup", audioSetup.get());
        VelmoraProcessor playing;
        playing.setValue(Global::run, 1.0f);
        juce::MemoryBlock state;
        playing.getStateInformation(state);
        settings.setValue("filterState", state.toBase64Encoding());
        valid = settings.save();
    }
    ~ApplicationHome() { home().deleteRecursively(); }

    juce::File home() const { return folder.getFile(); }
    juce::File file(const juce::String& name) const { return home().getChildFile(name); }
    bool valid = false;

private:
    juce::TemporaryFile folder;
};

/** Starts the standalone application and waits for its window: where its editor lies on the
    screen. The editor opens at 1122 x 697 inside the window's frame, whose side and bottom
    borders are alike, with the title bar at the top. */
std::optional<juce::Rectangle<int>> startApplication(std::optional<Program>& app,
                                                     const juce::File& log)
{
    app.emplace(std::vector<std::string>{ VELMORA_STANDALONE_PATH }, log);
    x_screen::Area window;
    if (!app->started() || !waitUntil([&] { return x_screen::findWindow("Velmora", window); }, 60))
        return std::nullopt;
    // Hover help would take the message line's place: the pointer goes outside the window.
    x_screen::movePointer(window.x + window.width + 20, window.y + window.height + 20);
    const int border = (window.width - 1122) / 2;
    return juce::Rectangle<int>(window.x + border, window.y + window.height - 697 - border, 1122,
                                697);
}

/** The editor as it is drawn `width` pixels wide with nothing playing, with the notice that no
    audio device plays or without it: what the application's message line must look like. */
juce::Image editorAsDrawn(int width, int height, bool noDevice)
{
    VelmoraProcessor proc;
    juce::uint32 now = 0;
    EditorServices services = EditorServices::none();
    services.watchAudioDevice = noDevice;
    services.nowMs = [&now] { return now; };
    VelmoraEditor editor(proc, services);
    editor.setSize(width, height);
    editor.timerCallback();
    now = 60000;
    editor.timerCallback();
    return editor.createComponentSnapshot(editor.getLocalBounds(), true, 1.0f);
}

/** How the message line of `shown` (the editor on the screen) differs from `expected`: the
    pixels that differ clearly, and the pixels of text in `expected`. */
struct LineDifference
{
    int differing = 0, text = 0;
};
LineDifference compareMessageLines(const juce::Image& shown, const juce::Image& expected)
{
    const auto clearlyApart = [](juce::Colour a, juce::Colour b) {
        return std::abs(a.getRed() - b.getRed()) > 40 || std::abs(a.getGreen() - b.getGreen()) > 40
               || std::abs(a.getBlue() - b.getBlue()) > 40;
    };
    const double scale = expected.getWidth() / double(VelmoraEditor::canvasWidth);
    LineDifference d;
    // The line's left part, where a text starts; the drag chip would lie at the right end.
    for (int y = int(786 * scale); y < int(819 * scale); ++y)
        for (int x = 0; x < int(1000 * scale); ++x)
        {
            d.differing += clearlyApart(shown.getPixelAt(x, y), expected.getPixelAt(x, y)) ? 1 : 0;
            d.text += clearlyApart(expected.getPixelAt(x, y), col::canvas) ? 1 : 0;
        }
    return d;
}

} // namespace

// Where no audio device opens, the application used to look merely stopped: Play showed
// "Stop", the status "Stopped", the sun rested, and nothing said why. The message line says
// it now. The settings ask for a JACK server that is not running and ALSA knows no device.
TEST(StandaloneAudio, WithoutAnAudioDeviceTheMessageLineSaysSo)
{
    ScopedEnvironment env;
    env.set("JACK_DEFAULT_SERVER", "velmora-no-server-" + juce::String(getpid()));
    auto setup = std::make_unique<juce::XmlElement>("DEVICESETUP");
    setup->setAttribute("deviceType", "JACK");
    setup->setAttribute("audioOutputDeviceName", "system");
    ApplicationHome home(env, std::move(setup));
    ASSERT_TRUE(home.valid);

    std::optional<Program> app;
    const auto editor = startApplication(app, home.file("application.log"));
    ASSERT_TRUE(editor) << "the application's window never showed";
    const auto expected = editorAsDrawn(editor->getWidth(), editor->getHeight(), true);
    LineDifference d;
    const bool shown = waitUntil(
        [&] {
            const auto screen = screen_picture::grab(*editor);
            if (!screen.isValid())
                return false;
            d = compareMessageLines(screen, expected);
            return d.text > 100 && d.differing <= d.text / 10;
        },
        60);
    screen_picture::keep(*editor, "standalone_no_audio_device");
    EXPECT_TRUE(shown) << d.differing << " pixels of the message line differ from \""
                       << VelmoraEditor::noAudioDevice << "\" (" << d.text
                       << " pixels of text); see standalone_no_audio_device.png";
}

namespace
{
/** What the orbit view shows on the screen: where each lane's planet stands on its orbit, and
    how many pixels of sparks lie away from the planets. */
struct OrbitPicture
{
    std::map<int, double> planetDegrees; // lane -> clockwise from twelve o'clock
    int sparkPixels = 0;
};

/** Where the orbit view lies in the editor: the same editor code places it and its orbits. */
struct OrbitGeometry
{
    juce::Point<double> centre; // canvas units
    std::map<int, double> radius;
    double sunClearance = 0;

    OrbitGeometry()
    {
        VelmoraProcessor proc;
        VelmoraEditor editor(proc);
        auto& view = *editor.simplePage.view;
        const auto bounds = editor.backdrop.getLocalArea(&view, view.getLocalBounds());
        centre = bounds.toDouble().getCentre();
        for (int lane = 0; lane < numLanes; ++lane)
            if (view.orbitRadius(lane) > 0)
                radius[lane] = view.orbitRadius(lane);
        sunClearance = view.outerRadius() * 0.3;
    }
};

constexpr double pi = 3.14159265358979;

/** The point of the orbit of radius `r` at `radians` clockwise from twelve o'clock. */
juce::Point<double> onOrbit(const OrbitGeometry& orbits, double r, double radians)
{
    return { orbits.centre.x + r * std::sin(radians), orbits.centre.y - r * std::cos(radians) };
}

/** True when every channel of `a` and `b` differs by at most `tolerance`. */
bool near(juce::Colour a, juce::Colour b, int tolerance)
{
    return std::abs(a.getRed() - b.getRed()) <= tolerance
           && std::abs(a.getGreen() - b.getGreen()) <= tolerance
           && std::abs(a.getBlue() - b.getBlue()) <= tolerance;
}

/** Where each lane's planet stands in `editor` (the editor as shown on the screen). A planet is
    drawn opaque in its lane's colour; a spark over anything but its own planet is not quite
    opaque. The planet is the longest run of that colour along the orbit. */
std::map<int, double> findPlanets(const juce::Image& editor, const OrbitGeometry& orbits)
{
    const double scale = editor.getWidth() / double(VelmoraEditor::canvasWidth);
    std::map<int, double> degrees;
    constexpr int steps = 1440;
    for (const auto& [lane, r] : orbits.radius)
    {
        int bestStart = -1, bestLength = 0, start = -1;
        for (int i = 0; i <= steps; ++i)
        {
            const auto p = onOrbit(orbits, r, 2.0 * pi * i / steps) * scale;
            const bool on = i < steps
                            && near(editor.getPixelAt(int(std::lround(p.x)), int(std::lround(p.y))),
                                    col::lane(lane), 8);
            if (on && start < 0)
                start = i;
            if (!on && start >= 0)
            {
                if (i - start > bestLength)
                    bestStart = start, bestLength = i - start;
                start = -1;
            }
        }
        if (bestLength > 0)
            degrees[lane] = (bestStart + bestLength / 2.0) * 360.0 / steps;
    }
    return degrees;
}

/** True when `c` shows `lane`'s colour over the night sky at half its strength or more. Fainter
    are the orbits themselves, the planets' glows, the stars, and sparks near their end. */
bool laneColourOverSky(juce::Colour c, juce::Colour lane)
{
    const auto fromSky = [](juce::Colour colour) {
        return std::array<double, 3>{ double(colour.getRed()) - col::canvas.getRed(),
                                      double(colour.getGreen()) - col::canvas.getGreen(),
                                      double(colour.getBlue()) - col::canvas.getBlue() };
    };
    const auto d = fromSky(c), l = fromSky(lane);
    const double strength =
        (d[0] * l[0] + d[1] * l[1] + d[2] * l[2]) / (l[0] * l[0] + l[1] * l[1] + l[2] * l[2]);
    const double off =
        std::hypot(d[0] - strength * l[0], d[1] - strength * l[1], d[2] - strength * l[2]);
    return strength >= 0.5 && off <= 24.0;
}

/** The pixels of sparks in `editor`: between the sun and the outer orbit, in a lane's colour,
    away from the planets' cores (at most 13 units across). */
int countSparkPixels(const juce::Image& editor, const OrbitGeometry& orbits,
                     const std::map<int, double>& planets)
{
    const double scale = editor.getWidth() / double(VelmoraEditor::canvasWidth);
    const double outer = orbits.radius.empty() ? 0 : orbits.radius.rbegin()->second + 20;
    std::vector<juce::Point<double>> cores;
    for (const auto& [lane, degrees] : planets)
        cores.push_back(onOrbit(orbits, orbits.radius.at(lane), degrees * pi / 180.0));
    int count = 0;
    for (int y = 0; y < editor.getHeight(); ++y)
        for (int x = 0; x < editor.getWidth(); ++x)
        {
            const juce::Point<double> p(x / scale, y / scale);
            const double d = p.getDistanceFrom(orbits.centre);
            if (d < orbits.sunClearance || d > outer
                || std::any_of(cores.begin(), cores.end(),
                               [&p](auto core) { return p.getDistanceFrom(core) < 8; }))
                continue;
            const auto c = editor.getPixelAt(x, y);
            count += std::any_of(orbits.radius.begin(), orbits.radius.end(),
                                 [&c](const auto& orbit) {
                                     return laneColourOverSky(c, col::lane(orbit.first));
                                 })
                         ? 1
                         : 0;
        }
    return count;
}

OrbitPicture readOrbits(const juce::Image& editor, const OrbitGeometry& orbits)
{
    OrbitPicture picture;
    picture.planetDegrees = findPlanets(editor, orbits);
    picture.sparkPixels = countSparkPixels(editor, orbits, picture.planetDegrees);
    return picture;
}

/** How many planets of `before` turned by 3 degrees or more in `after`; `description` lists
    them all. */
int planetsTurned(const OrbitPicture& before, const OrbitPicture& after, std::string& description)
{
    int turned = 0;
    description.clear();
    for (const auto& [lane, degrees] : before.planetDegrees)
    {
        description += " " + std::to_string(lane) + ": " + std::to_string(degrees) + " -> ";
        const auto now = after.planetDegrees.find(lane);
        if (now == after.planetDegrees.end())
        {
            description += "gone";
            continue;
        }
        description += std::to_string(now->second);
        const double turn = std::fmod(std::abs(now->second - degrees), 360.0);
        turned += std::min(turn, 360.0 - turn) >= 3.0 ? 1 : 0;
    }
    return turned;
}

/** The ports of the JACK server, one a line, as jack_lsp lists them. */
juce::StringArray jackPorts(const juce::File& scratch)
{
    const auto list = scratch.getChildFile("ports.txt");
    list.deleteFile();
    Program lsp({ "jack_lsp" }, list);
    if (lsp.waitForExit(30) != 0)
        return {};
    return juce::StringArray::fromLines(list.loadFileAsString());
}
} // namespace

// Linux musicians run JACK (or PipeWire's JACK). The application, its saved settings choosing
// JACK, joins the server as the client "Velmora", connects to the system's playback ports and
// plays; the recording of its ports holds the preview's sound, and its orbit view moves while
// it plays.
TEST(StandaloneAudio, PlaysAsAJackClient)
{
    ScopedEnvironment env;
    // A server of the test's own, which no other test or program shares.
    env.set("JACK_DEFAULT_SERVER", "velmora-standalone-" + juce::String(getpid()));
    env.set("JACK_NO_AUDIO_RESERVATION", "1");
    auto setup = std::make_unique<juce::XmlElement>("DEVICESETUP");
    setup->setAttribute("deviceType", "JACK");
    setup->setAttribute("audioOutputDeviceName", "system");
    ApplicationHome home(env, std::move(setup));
    ASSERT_TRUE(home.valid);

    Program jackd({ "jackd", "--no-realtime", "-n", std::getenv("JACK_DEFAULT_SERVER"), "-d",
                    "dummy", "-r", "48000", "-p", "512" },
                  home.file("jackd.log"));
    Program ready({ "jack_wait", "--wait", "--timeout", "60" }, home.file("jack_wait.log"));
    ASSERT_EQ(ready.waitForExit(90), 0)
        << "the JACK server did not start: " << home.file("jackd.log").loadFileAsString();

    std::optional<Program> app;
    const auto editor = startApplication(app, home.file("application.log"));
    ASSERT_TRUE(editor) << "the application's window never showed";
    const juce::StringArray ours{ "Velmora:out_1", "Velmora:out_2" };
    juce::StringArray ports;
    ASSERT_TRUE(waitUntil(
        [&] {
            ports = jackPorts(home.home());
            return ports.contains(ours[0]) && ports.contains(ours[1]);
        },
        60))
        << "the application's ports never appeared; the server lists: " << ports.joinIntoString(" ")
        << "\n"
        << home.file("application.log").loadFileAsString();

    // A few seconds of its two ports, as a 16-bit WAV file.
    const auto recording = home.file("velmora.wav");
    Program rec({ "jack_rec", "-f", recording.getFullPathName().toStdString(), "-d", "3",
                  ours[0].toStdString(), ours[1].toStdString() },
                home.file("jack_rec.log"));

    // Meanwhile the orbit view: the planets move on, and sparks show where notes were played.
    const OrbitGeometry orbits;
    juce::Image first;
    OrbitPicture before;
    const auto planetsShow = [&] {
        first = screen_picture::grab(*editor);
        before = first.isValid() ? readOrbits(first, orbits) : OrbitPicture();
        return before.planetDegrees.size() >= 3;
    };
    ASSERT_TRUE(waitUntil(planetsShow, 60)) << before.planetDegrees.size() << " planets show";
    screen_picture::write(first, "standalone_jack_playing_1");
    juce::Image second;
    OrbitPicture after;
    std::string motion;
    const auto movedAndSparked = [&] {
        second = screen_picture::grab(*editor);
        if (!second.isValid())
            return false;
        after = readOrbits(second, orbits);
        const int turned = planetsTurned(before, after, motion);
        return turned == int(before.planetDegrees.size())
               && std::max(before.sparkPixels, after.sparkPixels) >= 10;
    };
    EXPECT_TRUE(waitUntil(movedAndSparked, 60))
        << "planets (lane: degrees before -> after):" << motion << "; spark pixels "
        << before.sparkPixels << ", " << after.sparkPixels;
    screen_picture::write(second, "standalone_jack_playing_2");

    // A device plays, so the message line says nothing of a missing one.
    const auto line =
        compareMessageLines(second, editorAsDrawn(editor->getWidth(), editor->getHeight(), false));
    EXPECT_LE(line.differing, 3) << "the message line shows something";

    ASSERT_EQ(rec.waitForExit(60), 0) << home.file("jack_rec.log").loadFileAsString();
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader(
        wav.createReaderFor(new juce::FileInputStream(recording), true));
    ASSERT_NE(reader, nullptr) << "jack_rec wrote no WAV file";
    EXPECT_EQ(reader->numChannels, 2u);
    EXPECT_EQ(reader->sampleRate, 48000.0);
    EXPECT_GE(reader->lengthInSamples, 48000 * 2) << "three seconds recorded";
    juce::AudioBuffer<float> sound(2, int(reader->lengthInSamples));
    ASSERT_TRUE(reader->read(&sound, 0, sound.getNumSamples(), 0, true, true));
    for (int channel = 0; channel < 2; ++channel)
    {
        const float peak = sound.getMagnitude(channel, 0, sound.getNumSamples());
        const float rms = sound.getRMSLevel(channel, 0, sound.getNumSamples());
        // The preview plays at a listening level: clearly above silence, never clipping.
        EXPECT_GT(peak, 0.02f) << "channel " << channel;
        EXPECT_LT(peak, 0.99f) << "channel " << channel;
        EXPECT_GT(rms, 0.003f) << "channel " << channel;
        EXPECT_LT(rms, 0.5f) << "channel " << channel;
        std::cout << "channel " << channel + 1 << " of the recording: peak " << peak << ", RMS "
                  << rms << "\n";
    }
    // The processes end, by their ids, as the test leaves: the application, then the server.
    app.reset();
}
