// What the render tool leaves on disk: every output appears whole or not at all, whatever is in
// the way (a full disk, a link planted where a temporary file might go, a device, a FIFO, other
// renders capturing into the same folder, an interruption).
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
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

struct Result
{
    int status;
    std::string out, err;
};

struct Output
{
    const char* option;
    const char* name;
    const char* render; // what makes this output more than a few kilobytes
};

const Output outputs[] = {
    { "--events", "out.txt", "--seconds 600 --set l4_on=1 --set preview=0" },
    { "--midi", "out.mid", "--seconds 600 --set l4_on=1 --set preview=0" },
    { "--wav", "out.wav", "--seconds 2" },
    { "--state-out", "out.state", "--seconds 1" },
};

std::string slurp(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class RenderFiles : public ::testing::Test
{
protected:
    void SetUp() override
    {
        dir = fs::temp_directory_path()
              / ("velmora_files_" + std::to_string(::getpid()) + "_"
                 + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    /** Runs the tool in the test's folder; `shellSetUp` runs first in the same shell. */
    Result run(const std::string& args, const std::string& shellSetUp = "")
    {
        const auto out = (dir / "stdout.log").string(), err = (dir / "stderr.log").string();
        const std::string command = "cd '" + dir.string() + "' && " + shellSetUp + " '"
                                    + VELMORA_RENDER_PATH + "' " + args + " >'" + out + "' 2>'"
                                    + err + "'";
        const int raw = std::system(("bash -c \"" + command + "\"").c_str());
        return { WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(out), slurp(err) };
    }

    void write(const std::string& name, const std::string& text)
    {
        std::ofstream(dir / name, std::ios::binary) << text;
    }

    /** Everything in the folder but the logs. */
    std::set<std::string> files() const
    {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir))
            if (entry.path().extension() != ".log")
                names.insert(entry.path().filename().string());
        return names;
    }

    fs::path dir;
};
} // namespace

TEST_F(RenderFiles, AFullDiskFailsEveryOutputAndKeepsTheFileItWouldHaveReplaced)
{
    // A file size limit stands in for a full disk: writes past it fail with EFBIG.
    for (const auto& o : outputs)
    {
        write(o.name, "a precious earlier render");
        const auto r = run(std::string(o.render) + " " + o.option + " " + o.name,
                           "trap '' XFSZ; ulimit -f 4;");
        EXPECT_EQ(r.status, 1) << o.option << ": " << r.err;
        EXPECT_NE(r.err.find("Could not write " + std::string(o.name) + ": File too large"),
                  std::string::npos)
            << o.option << ": " << r.err;
        EXPECT_EQ(slurp(dir / o.name), "a precious earlier render") << o.option;
        EXPECT_EQ(files(), std::set<std::string>{ o.name }) << o.option << ": no temporary left";
        fs::remove(dir / o.name);
    }
}

TEST_F(RenderFiles, ALinkPlantedWhereATemporaryFileWentIsNeverFollowed)
{
    // The names the tool once wrote its temporary files under, each a link to a victim.
    const std::vector<std::pair<const Output*, std::string>> planted = {
        { &outputs[0], ".out.txt.part" },
        { &outputs[1], ".out.mid.part" },
        { &outputs[2], ".out.wav.part.part" },
        { &outputs[2], ".out.wav.part" },
        { &outputs[3], ".out.state.part" },
    };
    for (const auto& [o, name] : planted)
    {
        write("victim", "not yours");
        fs::create_symlink(dir / "victim", dir / name);
        const auto r = run(std::string("--seconds 1 ") + o->option + " " + o->name);
        EXPECT_EQ(r.status, 0) << name << ": " << r.err;
        EXPECT_EQ(slurp(dir / "victim"), "not yours") << name;
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / o->name))) << name;
        fs::remove(dir / name);
        fs::remove(dir / o->name);
    }
}

TEST_F(RenderFiles, ADeviceOrAFifoIsWrittenThroughAndStaysWhatItIs)
{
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
            EXPECT_EQ(files(), std::set<std::string>{ "null" }) << o.option;
            fs::remove(dir / "null");
        }
        ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
        std::string received;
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
        const auto r = run(std::string("--seconds 1 ") + o.option + " -");
        EXPECT_EQ(r.status, 0) << o.option << ": " << r.err;
        EXPECT_FALSE(r.out.empty()) << o.option;
        EXPECT_TRUE(files().empty()) << o.option;
    }
    EXPECT_EQ(run("--seconds 1 --events - --midi -").status, 2);
    for (const auto& o : outputs)
        EXPECT_EQ(run(std::string("--seconds 1 ") + o.option + " ''").status, 2)
            << o.option << " with an empty name is refused, not ignored";
    EXPECT_TRUE(files().empty());
}

TEST_F(RenderFiles, TwentyParallelCapturesIntoOneFolderGetTwentyFiles)
{
    std::string command;
    for (int i = 0; i < 20; ++i)
        command += "'" + std::string(VELMORA_RENDER_PATH)
                   + "' --seconds 3 --set preview=0 --capture 1 --capture-dir caps >out" + std::to_string(i)
                   + ".log 2>&1 & ";
    const int raw = std::system(("cd '" + dir.string() + "' || exit 1; " + command + "wait").c_str());
    ASSERT_TRUE(WIFEXITED(raw));
    std::set<std::string> reported;
    for (int i = 0; i < 20; ++i)
    {
        const auto text = slurp(dir / ("out" + std::to_string(i) + ".log"));
        EXPECT_EQ(text.find("Could not"), std::string::npos) << text;
        const auto line = text.substr(text.rfind('/', text.find(".mid")) + 1);
        reported.insert(line.substr(0, line.find('\n')));
    }
    EXPECT_EQ(reported.size(), 20u) << "every render reports a file of its own";
    int onDisk = 0;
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
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << signal;
        EXPECT_TRUE(files().empty()) << "signal " << signal;
    }
}
