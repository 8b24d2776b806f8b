// What the render tool leaves on disk: every output appears whole or not at all, whatever is in
// the way (a full disk, a link planted where a temporary file might go, a device, a FIFO, other
// renders capturing into the same folder, an interruption).
#include "tests/render_tool_folder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
namespace fs = std::filesystem;

using testing_support::Result;
using testing_support::slurp;

// One kind of output the tool writes: its option, the file name used, and the render arguments.
struct Output
{
    const char* option;
    const char* name;
    const char* render; // what makes this output more than a few kilobytes
};

// Each render is long enough to produce more than a few kilobytes, so the small file-size limits
// used below are always passed.
const Output outputs[] = {
    { "--events", "out.txt", "--seconds 600 --set l4_on=1 --set preview=0" },
    { "--midi", "out.mid", "--seconds 600 --set l4_on=1 --set preview=0" },
    { "--wav", "out.wav", "--seconds 2" },
    { "--state-out", "out.state", "--seconds 1" },
};

// Each test runs in dir, which RenderToolFolder provides. As the calls here use it, run's optional
// second argument is shell text placed before the tool's command.
class RenderFiles : public testing_support::RenderToolFolder
{
protected:
    // Writes the text as it is, replacing any file of that name.
    void write(const std::string& name, const std::string& text)
    {
        std::ofstream(dir / name, std::ios::binary) << text;
    }

    /** Everything in the folder but the logs. */
    std::set<std::string> files() const
    {
        // Logs are skipped because some tests write them into dir, such as the parallel captures'
        // out<i>.log and the cost tests' cost.log.
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir))
            if (entry.path().extension() != ".log")
                names.insert(entry.path().filename().string());
        return names;
    }
};
} // namespace

TEST_F(RenderFiles, AFullDiskFailsEveryOutputAndKeepsTheFileItWouldHaveReplaced)
{
    // A file size limit stands in for a full disk: writes past it fail with EFBIG.
    for (const auto& o : outputs)
    {
        // The earlier content that must survive the failed write.
        write(o.name, "a precious earlier render");
        // ulimit -f 4 caps each file the shell's children write at a few kilobytes. XFSZ is set to
        // be ignored, so passing the cap makes the write fail with EFBIG instead of killing the
        // tool.
        const auto r = run(std::string(o.render) + " " + o.option + " " + o.name,
                           "trap '' XFSZ; ulimit -f 4;");
        // Status 1 marks a failed write; refused arguments give 2 in the tests below.
        EXPECT_EQ(r.status, 1) << o.option << ": " << r.err;
        EXPECT_NE(r.err.find("Could not write " + std::string(o.name) + ": File too large"),
                  std::string::npos)
            << o.option << ": " << r.err;
        EXPECT_EQ(slurp(dir / o.name), "a precious earlier render") << o.option;
        // Only the earlier file remains: nothing the tool wrote under another name is left behind.
        EXPECT_EQ(files(), std::set<std::string>{ o.name }) << o.option << ": no temporary left";
        fs::remove(dir / o.name);
    }
}

TEST_F(RenderFiles, ALinkPlantedWhereATemporaryFileWentIsNeverFollowed)
{
    // The names the tool once wrote its temporary files under, each a link to a victim.
    const std::vector<std::pair<const Output*, std::string>> planted = {
        { &outputs[0], ".out.txt.part" },      { &outputs[1], ".out.mid.part" },
        { &outputs[2], ".out.wav.part.part" }, { &outputs[2], ".out.wav.part" },
        { &outputs[3], ".out.state.part" },
    };
    // The capture's old temporary name, for this minute and the next.
    fs::create_directories(dir / "caps");
    // Names for this minute and the next are both planted, since the capture may begin after the
    // minute turns.
    for (const int minute : { 0, 1 })
    {
        const auto when = std::time(nullptr) + 60 * minute;
        char name[64];
        // Formatted in local time, matching the name a capture would build in the same time zone.
        std::strftime(name, sizeof(name), "caps/.Velmora %Y-%m-%d %H.%M.mid.part",
                      std::localtime(&when));
        fs::create_symlink(dir / "victim", dir / name);
    }
    // The victim is written after the links exist, so they point at it during the renders.
    write("victim", "not yours");
    const auto captured = run("--seconds 3 --capture 1 --capture-dir caps");
    EXPECT_EQ(captured.status, 0) << captured.err;
    // Had the capture written through either link, the victim's text would have changed.
    EXPECT_EQ(slurp(dir / "victim"), "not yours") << "the capture";
    fs::remove_all(dir / "caps");
    for (const auto& [o, name] : planted)
    {
        write("victim", "not yours");
        fs::create_symlink(dir / "victim", dir / name);
        // Each planted name with its output. A one-second render must succeed, leave the victim
        // untouched and put a regular file, not a link, at the output's name.
        const auto r = run(std::string("--seconds 1 ") + o->option + " " + o->name);
        EXPECT_EQ(r.status, 0) << name << ": " << r.err;
        EXPECT_EQ(slurp(dir / "victim"), "not yours") << name;
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / o->name))) << name;
        // Both the link and the output are removed, so the next case starts with only the victim
        // in the folder.
        fs::remove(dir / name);
        fs::remove(dir / o->name);
    }
}

TEST_F(RenderFiles, ADeviceOrAFifoIsWrittenThroughAndStaysWhatItIs)
{
    // Making a character device with mknod needs root; without it, only the FIFO half of each case
    // runs.
    const bool root = ::geteuid() == 0;
    for (const auto& o : outputs)
    {
        // A null device of the test's own (only root may make one), then a FIFO with a reader.
        if (root)
        {
            ASSERT_EQ(::mknod((dir / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0)
                << std::strerror(errno);
            const auto r = run(std::string("--seconds 1 ") + o.option + " null");
            EXPECT_EQ(r.status, 0) << o.option << ": " << r.err;
            EXPECT_TRUE(fs::is_character_file(dir / "null")) << o.option;
            // The device is still a device and nothing else appeared, so the tool wrote into it
            // and did not replace it.
            EXPECT_EQ(files(), std::set<std::string>{ "null" }) << o.option;
            fs::remove(dir / "null");
        }
        ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
        std::string received;
        // A FIFO blocks its writer until a reader opens it. The reader therefore starts on its own
        // thread before the render, and is joined before received is read.
        std::thread reader([&] { received = slurp(dir / "fifo"); });
        const auto r = run(std::string("--seconds 1 ") + o.option + " fifo");
        reader.join();
        EXPECT_EQ(r.status, 0) << o.option << ": " << r.err;
        EXPECT_TRUE(fs::is_fifo(dir / "fifo")) << o.option;
        EXPECT_FALSE(received.empty()) << o.option << ": the reader got the output";
        EXPECT_EQ(files(), std::set<std::string>{ "fifo" }) << o.option;
        fs::remove(dir / "fifo");
    }
}

TEST_F(RenderFiles, DashIsTheStandardOutputForEveryOutputAndOnlyOnce)
{
    for (const auto& o : outputs)
    {
        // '-' sends the output to the standard output, captured in r.out, and creates no file.
        const auto r = run(std::string("--seconds 1 ") + o.option + " -");
        EXPECT_EQ(r.status, 0) << o.option << ": " << r.err;
        EXPECT_FALSE(r.out.empty()) << o.option;
        EXPECT_TRUE(files().empty()) << o.option;
    }
    // Two outputs on '-' at once is refused with status 2.
    EXPECT_EQ(run("--seconds 1 --events - --midi -").status, 2);
    // An empty name is refused with status 2 for every output.
    for (const auto& o : outputs)
        EXPECT_EQ(run(std::string("--seconds 1 ") + o.option + " ''").status, 2)
            << o.option << " with an empty name is refused, not ignored";
    EXPECT_TRUE(files().empty());
}

TEST_F(RenderFiles, TwentyParallelCapturesIntoOneFolderGetTwentyFiles)
{
    // Twenty renders are started in the background with '&', each logging to its own out<i>.log;
    // one wait at the end collects them all.
    std::string command;
    for (int i = 0; i < 20; ++i)
        command += "'" + std::string(VELMORA_RENDER_PATH)
                   + "' --seconds 3 --set preview=0 --capture 1 --capture-dir caps >out"
                   + std::to_string(i) + ".log 2>&1 & ";
    // std::system runs the line in a shell; if cd fails, the shell exits at once instead of
    // starting the renders elsewhere.
    const int raw =
        std::system(("cd '" + dir.string() + "' || exit 1; " + command + "wait").c_str());
    // Only a normal shell exit is required here; each render's own failure would show up in its
    // log.
    ASSERT_TRUE(WIFEXITED(raw));
    std::set<std::string> reported;
    for (int i = 0; i < 20; ++i)
    {
        const auto text = slurp(dir / ("out" + std::to_string(i) + ".log"));
        EXPECT_EQ(text.find("Could not"), std::string::npos) << text;
        // Searches back from the log's first ".mid" to the '/' before it, then keeps text up to
        // the end of that line: the reported file's name.
        const auto line = text.substr(text.rfind('/', text.find(".mid")) + 1);
        reported.insert(line.substr(0, line.find('\n')));
    }
    // Twenty distinct names means no two renders reported the same file.
    EXPECT_EQ(reported.size(), 20u) << "every render reports a file of its own";
    int onDisk = 0;
    // Counts .mid files whose names do not start with '.', so dot-named temporaries do not count.
    for (const auto& entry : fs::directory_iterator(dir / "caps"))
        onDisk += entry.path().extension() == ".mid" && entry.path().filename().string()[0] != '.';
    EXPECT_EQ(onDisk, 20);
}

TEST_F(RenderFiles, AnInterruptedRenderLeavesNoTemporaryFile)
{
    for (const int signal : { SIGINT, SIGTERM })
    {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child moves into the test folder and becomes the render tool; it exits with 127 only
        // if exec fails.
        if (child == 0)
        {
            (void)!::chdir(dir.c_str());
            ::execl(VELMORA_RENDER_PATH, VELMORA_RENDER_PATH, "--seconds", "10000", "--wav",
                    "long.wav", "--events", "long.txt", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Interrupted once both temporary files are there, however long that takes.
        for (;;)
        {
            // Names starting with ".long." are the temporaries of long.wav and long.txt; once both
            // exist, the signal reaches the tool mid-render.
            int temporaries = 0;
            for (const auto& name : files())
                temporaries += name.rfind(".long.", 0) == 0 ? 1 : 0;
            if (temporaries == 2)
                break;
            std::this_thread::yield();
        }
        ::kill(child, signal);
        int status = 0;
        ::waitpid(child, &status, 0);
        // The tool must end by the very signal it was sent and leave nothing in the folder.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << signal;
        EXPECT_TRUE(files().empty()) << "signal " << signal;
    }
}

namespace
{
/** A state blob as the framework wraps it: "VC2!", the text's length with its NUL, the text. */
std::string stateBlob(const std::string& xml)
{
    // The length counts the terminating NUL: an XML text of 10 bytes gives 11.
    const uint32_t length = uint32_t(xml.size() + 1);
    std::string blob = "VC2!";
    // Least significant byte first: a length of 11 becomes the bytes 11, 0, 0, 0.
    for (int i = 0; i < 4; ++i)
        blob += char((length >> (8 * i)) & 0xFF);
    return blob + xml + '\0';
}

std::string stateWith(const std::string& attributes, const std::string& children)
{
    // Every state holds a tempo PARAM of 72. attributes go on the root element, and children
    // follow that PARAM.
    return stateBlob("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Velmora " + attributes
                     + "><PARAM id=\"tempo\" value=\"72.0\"/>" + children + "</Velmora>");
}

// A sanitizer's shadow memory and checks multiply what a run costs: what a run costs is
// measured in the normal build, and the sanitizer builds look for other faults.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELMORA_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELMORA_SANITIZED 1
#endif
#ifdef VELMORA_SANITIZED
// False under AddressSanitizer or ThreadSanitizer, detected through either __has_feature or the
// __SANITIZE_* macros; the cost tests then skip.
constexpr bool costsAreMeasured = false;
#else
constexpr bool costsAreMeasured = true;
#endif

/** What a run cost: processor time (user and system), which a busy machine does not stretch
    as it stretches the wall clock, and the peak of resident memory. */
struct Cost
{
    // Seconds, as /usr/bin/time prints them for %U and %S.
    double user = 0, system = 0;
    // %M: the peak resident set size in kilobytes.
    long kilobytes = 0;
};
} // namespace

TEST_F(RenderFiles, HostileInputsCostNoMoreThanTheirSize)
{
    if (!costsAreMeasured)
        GTEST_SKIP() << "a sanitizer build measures no costs";
    // Each input sits within the old limits and once cost seconds to minutes or gigabytes.
    std::string junk;
    // 100,000 extra attributes on one PARAM, about 1.1 MB of text.
    for (int i = 0; i < 100000; ++i)
        junk += " a" + std::to_string(i) + "=\"1\"";
    write("junk.state", stateWith("", "<PARAM id=\"seed\" value=\"7\"" + junk + "/>"));
    // 16u << 20 puts 16 MiB of newlines into one attribute.
    write("ports.state", stateWith("ports=\"" + std::string(16u << 20, '\n') + "\"", ""));
    std::string empties;
    // '<e/>' is repeated until the text reaches 15 MiB, about 3.9 million elements.
    while (empties.size() < (15u << 20))
        empties += "<e/>";
    write("elements.state", stateWith("", empties));
    // A config folder reached through XDG_CONFIG_HOME in the prefix below; the preset listing
    // reads the presets stored there.
    fs::create_directories(dir / "config/Brenvik/Velmora/Presets");
    write("config/Brenvik/Velmora/Presets/long.json",
          "{\"name\":\"" + std::string(1000000, 'n') + "\",\"params\":{\"tempo\":70}}");
    // Fifty user presets, each padded with 1 MiB of spaces.
    for (int i = 0; i < 50; ++i)
        write("config/Brenvik/Velmora/Presets/big" + std::to_string(i) + ".json",
              "{\"name\":\"x\",\"pad\":\"" + std::string(1u << 20, ' ') + "\"}");
    {
        // An empty file, grown by resize_file to 3 GiB without writing any data.
        std::ofstream sparse(dir / "sparse.state");
    }
    fs::resize_file(dir / "sparse.state", 3ull << 30);

    const struct
    {
        const char* what;
        std::string args;
    } cases[] = {
        { "a PARAM with 100,000 attributes", "--state-in junk.state --state-out saved.state" },
        { "a lane-port string of 16 MB of newlines",
          "--state-in ports.state --state-out saved.state" },
        { "15 MB of empty elements", "--state-in elements.state --state-out saved.state" },
        { "a 3 GB sparse state file", "--state-in sparse.state" },
        { "a state read from /dev/zero", "--state-in /dev/zero" },
        { "a preset name of a million characters and fifty 1 MB presets", "--list-presets" },
    };
    for (const auto& c : cases)
    {
        // time writes user seconds, system seconds and peak kilobytes to cost.log, which the next
        // lines parse in that order.
        const auto r =
            run("--seconds 1 " + c.args, "export XDG_CONFIG_HOME=\\\"" + (dir / "config").string()
                                             + "\\\"; /usr/bin/time -f '%U %S %M' -o cost.log");
        EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
        Cost cost;
        std::istringstream(slurp(dir / "cost.log")) >> cost.user >> cost.system >> cost.kilobytes;
        std::printf("%s: %.2f s of processor time, %ld KB at most\n", c.what,
                    cost.user + cost.system, cost.kilobytes);
        // The limits: under 1 s of processor time and under 64 MiB of resident memory.
        EXPECT_LT(cost.user + cost.system, 1.0) << c.what;
        EXPECT_LT(cost.kilobytes, 64 * 1024) << c.what;
        // Only the cases with --state-out write saved.state; it must stay under 32 KiB however
        // large the input was.
        if (fs::exists(dir / "saved.state"))
        {
            EXPECT_LT(fs::file_size(dir / "saved.state"), 32u * 1024)
                << c.what << ": only what the plug-in knows is saved";
        }
        // For the preset listing, every output line, including the million-character name, must
        // stay under 200 characters.
        if (c.args == "--list-presets")
            for (std::istringstream lines(r.out);;)
            {
                std::string line;
                if (!std::getline(lines, line))
                    break;
                EXPECT_LT(line.size(), 200u) << "a name is cut to a line's length";
            }
        fs::remove(dir / "saved.state");
    }
}

TEST_F(RenderFiles, TheLengthAskedForIsTheLengthWritten)
{
    // A block far longer than the render once added a whole block of audio.
    const auto r = run("--seconds 3 --block 1048576 --wav out.wav");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto wav = slurp(dir / "out.wav");
    ASSERT_GT(wav.size(), 44u);
    // 24-bit stereo is 6 bytes a frame, so 3 s at 48 kHz is 3 * 48000 * 6 = 864,000 bytes after
    // the 44-byte header.
    EXPECT_EQ(wav.size() - 44, 3u * 48000 * 6);
    fs::remove(dir / "out.wav");
    // Beyond what a WAV file can describe: refused before any work.
    EXPECT_EQ(run("--seconds 20000 --wav big.wav --events e.txt").status, 2);
    // 20000 s would be 20000 * 48000 * 6 = 5.76 billion bytes, more than a 32-bit RIFF size field
    // holds. It is refused with status 2, and neither output is created.
    EXPECT_TRUE(files().empty());
}

TEST_F(RenderFiles, OneOutputThatFailsLeavesTheOthersInPlace)
{
    // The limit lets the short events file through but stops the WAV; the events file must stay
    // whole while the WAV leaves nothing.
    const auto r =
        run("--seconds 2 --events small.txt --wav big.wav", "trap '' XFSZ; ulimit -f 40;");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("Could not write big.wav"), std::string::npos) << r.err;
    EXPECT_EQ(files(), std::set<std::string>{ "small.txt" });
    EXPECT_FALSE(slurp(dir / "small.txt").empty());
}

TEST_F(RenderFiles, ACaptureFolderThatCannotBeWrittenFailsBeforeTheRender)
{
    write("taken", "a file, not a folder");
    // taken is a file, so taken/caps cannot be made. The tool must fail before the 600 s render
    // ever writes e.txt.
    const auto r = run("--seconds 600 --events e.txt --capture 1 --capture-dir taken/caps");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Could not write"), std::string::npos) << r.err;
    EXPECT_EQ(files(), std::set<std::string>{ "taken" }) << "nothing was rendered";
}

TEST_F(RenderFiles, ArgumentsMeanWhatTheySay)
{
    // --format prints the value the parameter would really take.
    const struct
    {
        const char* assignment;
        const char* text;
    } formats[] = {
        { "l1_velocity=1e39", "100 %" },
        { "l1_velocity=-7", "0 %" },
        { "seed=4.5", "4" },
        { "seed=5.5", "6" },
        { "tempo=1e30", "140 BPM" },
    };
    for (const auto& f : formats)
    {
        // --format prints the value the tool would really set. Values clamp to the range (1e39 to
        // 100 %, -7 to 0 %, 1e30 to 140 BPM), and seed rounds halves to even (4.5 to 4, 5.5 to 6).
        const auto r = run(std::string("--format ") + f.assignment);
        EXPECT_EQ(r.status, 0) << f.assignment << ": " << r.err;
        EXPECT_EQ(r.out, std::string(f.text) + "\n") << f.assignment;
    }
    // Host tempi a DAW can send; beyond them, a bad argument.
    for (const char* tempo : { "1", "999" })
        EXPECT_EQ(run(std::string("--seconds 1 --host ") + tempo + " --events e.txt").status, 0)
            << tempo;
    // Host tempi from 1 to 999 are accepted; 0.5, 1000 and anything larger give status 2, even
    // with more options after them.
    for (const char* tempo : { "0.5", "1000", "1e7", "1e307", "1e20 --capture 1" })
        EXPECT_EQ(run(std::string("--seconds 1 --host ") + tempo).status, 2) << tempo;
}

TEST_F(RenderFiles, PresetsAreFoundByListPositionThenFactoryNameThenUserName)
{
    // Two user presets: one named 3 and one sharing a factory preset's name, each with a tempo of
    // its own.
    fs::create_directories(dir / "config/Brenvik/Velmora/Presets");
    write("config/Brenvik/Velmora/Presets/3.json", R"({"name":"3","params":{"tempo":111}})");
    write("config/Brenvik/Velmora/Presets/mine.json",
          R"({"name":"First Light","params":{"tempo":99}})");
    const std::string home = "export XDG_CONFIG_HOME=\\\"" + (dir / "config").string() + "\\\";";
    const auto tempoAfter = [&](const std::string& preset) {
        const auto r = run("--seconds 1 --preset '" + preset + "' --state-out s.state", home);
        EXPECT_EQ(r.status, 0) << preset << ": " << r.err;
        const auto state = slurp(dir / "s.state");
        // Returns the tempo PARAM's value text from the saved state. 18 is the length of
        // id="tempo" value=", and an empty string means no tempo was found.
        const auto at = state.find("id=\"tempo\" value=\"");
        return at == std::string::npos ? std::string()
                                       : state.substr(at + 18, state.find('"', at + 18) - at - 18);
    };
    EXPECT_EQ(tempoAfter("3"), "52.0") << "a number is a list position: the fourth factory preset";
    EXPECT_EQ(tempoAfter("First Light"), "62.0") << "a name: the factory preset first";
    EXPECT_EQ(tempoAfter("User/First Light"), "99.0") << "User/ reaches the user's preset";
    EXPECT_EQ(tempoAfter("User/3"), "111.0");
    // A list position past the end is refused with status 2.
    EXPECT_EQ(run("--seconds 1 --preset 999", home).status, 2);
}

TEST_F(RenderFiles, AMidiFileOfMillionsOfEventsKeepsMemoryFlat)
{
    if (!costsAreMeasured)
        GTEST_SKIP() << "a sanitizer build measures no costs";
    // Forty minutes of every lane arpeggiating in eighths with eight echoes: over a million
    // events, which the MIDI writer once held in memory (about 80 bytes each).
    std::string dense = "--seconds 2400 --set density=1 --set preview=0";
    // Every lane is switched on with density 1, eight echoes, role 3 and rate 4, each as its own
    // --set lN_key=value.
    for (int lane = 1; lane <= 8; ++lane)
        for (const char* setting : { "on=1", "density=1", "echoes=8", "role=3", "rate=4" })
            dense += " --set l" + std::to_string(lane) + "_" + setting;
    const auto r = run(dense + " --midi dense.mid", "/usr/bin/time -f '%U %S %M' -o cost.log");
    ASSERT_EQ(r.status, 0) << r.err;
    Cost cost;
    std::istringstream(slurp(dir / "cost.log")) >> cost.user >> cost.system >> cost.kilobytes;
    // 4u << 20 is 4 MiB. A million events at about 80 bytes each would take about 80 MB, so a 32
    // MiB ceiling shows they are not all held at once.
    EXPECT_GT(fs::file_size(dir / "dense.mid"), 4u << 20) << "a file of millions of events";
    EXPECT_LT(cost.kilobytes, 32 * 1024);
}

TEST_F(RenderFiles, HelpListsEveryOptionOnTheStandardOutput)
{
    const auto r = run("--help");
    EXPECT_EQ(r.status, 0) << r.err;
    // Each option must appear after two spaces, as an entry of the help list, on the standard
    // output.
    for (const char* option :
         { "--seconds",      "--sample-rate", "--block",   "--set",          "--at",
           "--preset",       "--state-in",    "--host",    "--events",       "--midi",
           "--wav",          "--audio",       "--stems",   "--stems-format", "--quality",
           "--loudness",     "--state-out",   "--capture", "--capture-dir",  "--list-params",
           "--list-presets", "--format",      "--help",    "--version" })
        EXPECT_NE(r.out.find(std::string("  ") + option), std::string::npos) << option;
    const auto v = run("--version");
    EXPECT_EQ(v.status, 0);
    // The version line must begin with the tool's name and a space, and neither call may leave a
    // file.
    EXPECT_EQ(v.out.rfind("velmora-render ", 0), 0u) << v.out;
    EXPECT_TRUE(files().empty());
}
