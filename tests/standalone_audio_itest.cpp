// The standalone application's audio as a user meets it, on the test run's display. Started
// where no audio device opens, its message line says so. The application starts as a user's
// saved settings make it start: the audio device and the plug-in's state (Play on) are in its
// settings file, written with the framework's own settings class. The pictures stay in the
// build's test-artefacts folder for a person to look at.

#include "tests/screen_picture.h"
#include "tests/x_screen.h"
#include "ui/editor.h"

#include <gtest/gtest.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <array>
#include <cmath>
#include <csignal>
#include <fcntl.h>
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

namespace
{
/** Asks `done` every 50 ms for up to `seconds`; true as soon as it says so. The deadlines are
    generous, for a loaded machine: they only end a run that never gets there. */
bool waitUntil(const std::function<bool()>& done, double seconds)
{
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(juce::int64(seconds * 1000));
    while (std::chrono::steady_clock::now() < deadline)
    {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

/** A program the test starts. It is stopped by its process id when the test ends, passed or
    failed: asked with SIGTERM, and killed when it has not ended within five seconds. Should the
    test program itself die, the kernel ends the program too (PR_SET_PDEATHSIG). Its output goes
    to `log`. Test thread. */
class Program
{
public:
    Program(const std::vector<std::string>& command, const juce::File& log)
    {
        std::vector<char*> argv;
        for (const auto& word : command)
            argv.push_back(const_cast<char*>(word.c_str()));
        argv.push_back(nullptr);
        const auto logPath = log.getFullPathName().toStdString();
        const pid_t parent = getpid();
        pid = fork();
        if (pid == 0)
        {
            // Only calls that are safe between fork and exec.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent)
                _exit(127);
            const int out = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (out >= 0)
            {
                dup2(out, STDOUT_FILENO);
                dup2(out, STDERR_FILENO);
            }
            const int in = open("/dev/null", O_RDONLY);
            if (in >= 0)
                dup2(in, STDIN_FILENO);
            execvp(argv[0], argv.data());
            _exit(127);
        }
    }
    ~Program() { stop(); }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    bool started() const { return pid > 0; }

    /** True until the program has ended. */
    bool running()
    {
        reap(WNOHANG);
        return pid > 0 && !ended;
    }

    /** The program's exit status once it has ended by itself within `seconds`; nothing when it
        is still running then. */
    std::optional<int> waitForExit(double seconds)
    {
        if (!waitUntil([this] { return !running(); }, seconds))
            return std::nullopt;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    void stop()
    {
        if (!running())
            return;
        kill(pid, SIGTERM);
        if (!waitForExit(5.0))
        {
            kill(pid, SIGKILL);
            reap(0);
        }
    }

private:
    void reap(int options)
    {
        if (pid > 0 && !ended && waitpid(pid, &status, options) == pid)
            ended = true;
    }

    pid_t pid = -1;
    int status = 0;
    bool ended = false;
};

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
