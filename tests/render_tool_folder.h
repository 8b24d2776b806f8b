#pragma once

// A folder of its own for each test that runs the render tool, and the tool run in it as a user
// runs it: from a shell, its standard output and error kept in logs.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace testing_support
{
/** A finished command: its exit status (-1 when it did not exit) and what it wrote. */
struct Result
{
    int status;
    std::string out, err;
};

/** A file's whole content; empty when it cannot be read. */
inline std::string slurp(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class RenderToolFolder : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = std::filesystem::temp_directory_path()
              / ("velmora_" + std::string(test->test_suite_name()) + "_"
                 + std::to_string(::getpid()) + "_" + test->name());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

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

    std::filesystem::path dir;
};
} // namespace testing_support
