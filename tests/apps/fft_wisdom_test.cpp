// Measured FFT plans kept between runs of tarvane: the first run on a size transforms with
// estimated plans, then measures them and says so, later runs read the wisdom file and measure
// nothing; a damaged file is ignored with a warning and replaced; something else than a file at its
// path is left alone; runs started together measure once, and a run waiting for another's lock says
// so; estimated plans touch no file. Every test has a
// private cache folder (XDG_CACHE_HOME), so the user's own wisdom is neither used nor changed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "backend/fftWisdom.h"
#include "programRun.h"
#include "scratchDirectory.h"

namespace {

const std::string planningLine = "Planning FFTs for 32x32x32 (measured, once per size on this machine) took ";

std::size_t count(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

void setOrUnset(const char* name, const char* value)
{
    if (value != nullptr)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

class fftWisdom : public ::testing::Test {
protected:
    // The demo at view extent 32, two iterations, float result; made once for the suite.
    static std::string parameters(const std::string& settings = "")
    {
        static scratchDirectory data;
        static const std::string params = [] {
            const programRun made = runProgram(DEMO_DATA_EXECUTABLE, {data.path(), "32"}, data.path());
            EXPECT_EQ(made.status, 0) << made.out;
            return data.path() + "/parameters.xml";
        }();
        const std::string text = std::regex_replace(readWholeFile(params), std::regex("<deconvolution "),
                                                    "<deconvolution numIter=\"2\" saveAsUINT16=\"0\" " + settings + " ");
        return data.write("parameters" + std::to_string(++written) + ".xml", text);
    }

    // Runs tarvane in a folder of its own (its output lands there) under the test's cache folder.
    static programRun fuse(const std::string& params, const scratchDirectory& runFolder)
    {
        return runProgram(TARVANE_EXECUTABLE, {params}, runFolder.path());
    }

    void SetUp() override
    {
        for (const char* name : {"XDG_CACHE_HOME", "TARVANE_FFT_PLANNING", "TARVANE_FFT_MEASURING_SECONDS"})
            if (const char* value = std::getenv(name))
                saved.emplace_back(name, value);
        setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
        // However loaded the machine, the first run's measuring finishes.
        setenv("TARVANE_FFT_MEASURING_SECONDS", "600", 1);
        // The programs' own default (measure), unless a test sets otherwise.
        unsetenv("TARVANE_FFT_PLANNING");
    }

    void TearDown() override
    {
        for (const char* name : {"XDG_CACHE_HOME", "TARVANE_FFT_PLANNING", "TARVANE_FFT_MEASURING_SECONDS"})
            unsetenv(name);
        for (const auto& [name, value] : saved)
            setenv(name.c_str(), value.c_str(), 1);
    }

    scratchDirectory cache;
    std::vector<std::pair<std::string, std::string>> saved;
    static inline int written = 0;
};

// The first run transforms with estimated plans and measures them for the file when done: its
// result is the estimated run's to the bit. Later runs read the measured plans: theirs agree with
// each other to the bit, and with the estimated result at float rounding.
TEST_F(fftWisdom, FirstRunEstimatesAndMeasuresForTheNext)
{
    const std::string params = parameters();
    scratchDirectory first, second, third, estimated;
    const programRun measured = fuse(params, first);
    ASSERT_EQ(measured.status, 0) << measured.out;
    EXPECT_EQ(count(measured.out, planningLine), 1u) << measured.out;
    // Announced after the deconvolution, whose transforms did not wait for it.
    EXPECT_GT(measured.out.find(planningLine), measured.out.find("Deconvolution: 100 %")) << measured.out;

    const std::string file = fftWisdomSession::filePath();
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    EXPECT_EQ(file.rfind(cache.path() + "/tarvane/fftw-wisdom-" + host + "-", 0), 0u) << file;
    EXPECT_EQ(readWholeFile(file).rfind("(fftw-3", 0), 0u) << "FFTW's wisdom text";

    for (const scratchDirectory* later : {&second, &third}) {
        const programRun loaded = fuse(params, *later);
        ASSERT_EQ(loaded.status, 0) << loaded.out;
        EXPECT_EQ(count(loaded.out, "Planning FFTs"), 0u) << loaded.out;
        EXPECT_EQ(count(loaded.out, "WARNING: "), 0u) << loaded.out;
    }
    setenv("TARVANE_FFT_PLANNING", "estimate", 1);
    ASSERT_EQ(fuse(params, estimated).status, 0);

    const std::string result = "/view0.vxs_tarvane__iter2_lambdaTV000100.raw";
    EXPECT_EQ(readWholeFile(first.path() + result), readWholeFile(estimated.path() + result));
    EXPECT_EQ(readWholeFile(second.path() + result), readWholeFile(third.path() + result));
    const std::string a = readWholeFile(estimated.path() + result), b = readWholeFile(second.path() + result);
    ASSERT_EQ(a.size(), b.size());
    ASSERT_EQ(a.size() % sizeof(float), 0u);
    double largest = 0, worst = 0;
    for (std::size_t at = 0; at < a.size(); at += sizeof(float)) {
        float x, y;
        std::memcpy(&x, a.data() + at, sizeof x);
        std::memcpy(&y, b.data() + at, sizeof y);
        largest = std::max(largest, double(std::fabs(x)));
        worst = std::max(worst, double(std::fabs(x - y)));
    }
    EXPECT_LE(worst, 1e-4 * largest) << "estimated and measured plans differ beyond rounding";
}

TEST_F(fftWisdom, DamagedFileIsIgnoredWithOneWarningAndReplaced)
{
    const std::string params = parameters();
    scratchDirectory runFolder;
    ASSERT_EQ(fuse(params, runFolder).status, 0);
    const std::string file = fftWisdomSession::filePath();
    const std::string valid = readWholeFile(file);
    const struct {
        const char* name;
        std::string text;
    } damages[] = {{"cut in half", valid.substr(0, valid.size() / 2)},
                   {"not wisdom", "(this is not what FFTW writes)\n"},
                   {"empty", ""}};
    for (const auto& d : damages) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << d.text;
        const programRun damaged = fuse(params, runFolder);
        ASSERT_EQ(damaged.status, 0) << d.name << "\n" << damaged.out;
        EXPECT_EQ(count(damaged.out, "WARNING: "), 1u) << d.name << "\n" << damaged.out;
        EXPECT_EQ(count(damaged.out, "WARNING: FFT wisdom file " + file + " is damaged"), 1u) << damaged.out;
        EXPECT_EQ(count(damaged.out, planningLine), 1u) << d.name << "\n" << damaged.out;

        const programRun replaced = fuse(params, runFolder);
        EXPECT_EQ(count(replaced.out, "WARNING: "), 0u) << d.name << "\n" << replaced.out;
        EXPECT_EQ(count(replaced.out, "Planning FFTs"), 0u) << d.name << "\n" << replaced.out;
    }
}

// The wisdom file's lock makes the later runs wait for the first one's measurement and find it.
TEST_F(fftWisdom, RunsStartedTogetherMeasureOnce)
{
    const std::string params = parameters();
    scratchDirectory folders[3];
    programRun runs[3];
    std::vector<std::thread> started;
    for (int k = 0; k < 3; ++k)
        started.emplace_back([&, k] { runs[k] = fuse(params, folders[k]); });
    for (std::thread& t : started)
        t.join();
    std::size_t measured = 0;
    for (const programRun& r : runs) {
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(count(r.out, "WARNING: "), 0u) << r.out;
        measured += count(r.out, planningLine);
    }
    EXPECT_EQ(measured, 1u);
}

// The check times the plans a run would use: estimated ones while the file lacks the size, which it
// says, and measures them for later runs and checks as a run does.
TEST_F(fftWisdom, CheckTimesThePlansOfTheNextRun)
{
    const std::string params = parameters();
    const std::string estimatedNote = "(estimated FFT plans, which runs use until measured ones for this size are kept)";
    scratchDirectory runFolder;
    // The first check finds the file empty, the second the plans the first measured.
    for (const bool first : {true, false}) {
        const programRun check = runProgram(TARVANE_EXECUTABLE, {"--check", params}, runFolder.path());
        ASSERT_EQ(check.status, 0) << check.out;
        EXPECT_EQ(count(check.out, planningLine), first ? 1u : 0u) << check.out;
        EXPECT_EQ(count(check.out, estimatedNote), first ? 1u : 0u) << check.out;
        EXPECT_EQ(count(check.out, "Time: one forward and inverse FFT of 32 x 32 x 32 voxels"), 1u) << check.out;
    }
    const programRun run = fuse(params, runFolder);
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(count(run.out, "Planning FFTs"), 0u) << run.out;
}

// A first run pays at most a tenth of its transforms' time for measuring, unless a floor is set:
// the short demo run, whose tenth no measurement fits in, keeps its plans estimated and says so.
TEST_F(fftWisdom, ShortFirstRunsMeasureOnlyWithAFloor)
{
    const std::string stays = "FFT plans for 32x32x32 stay estimated: ";
    const struct {
        const char* floor;  // TARVANE_FFT_MEASURING_SECONDS; null: unset
        bool measures;
    } cases[] = {{nullptr, false}, {"0", false}, {"600", true}};
    for (const auto& c : cases) {
        scratchDirectory privateCache, runFolder;
        setenv("XDG_CACHE_HOME", privateCache.path().c_str(), 1);
        setOrUnset("TARVANE_FFT_MEASURING_SECONDS", c.floor);
        const programRun run = fuse(parameters(), runFolder);
        ASSERT_EQ(run.status, 0) << run.out;
        const std::string what = c.floor != nullptr ? c.floor : "(unset)";
        EXPECT_EQ(count(run.out, planningLine), c.measures ? 1u : 0u) << what << "\n" << run.out;
        EXPECT_EQ(count(run.out, stays), c.measures ? 0u : 1u) << what << "\n" << run.out;
    }
}

// TARVANE_FFT_PLANNING overrides the parameter file; estimated plans neither read nor write wisdom.
TEST_F(fftWisdom, RigorFromEnvironmentOverParameterFile)
{
    const struct {
        const char* environment;  // null: unset
        const char* attribute;
        bool measures;
    } cases[] = {{nullptr, "fftPlanning=\"estimate\"", false},
                 {"estimate", "", false},
                 {"estimate", "fftPlanning=\"measure\"", false},
                 {"measure", "fftPlanning=\"estimate\"", true}};
    for (const auto& c : cases) {
        scratchDirectory privateCache, runFolder;
        setenv("XDG_CACHE_HOME", privateCache.path().c_str(), 1);
        setOrUnset("TARVANE_FFT_PLANNING", c.environment);
        const programRun run = fuse(parameters(c.attribute), runFolder);
        ASSERT_EQ(run.status, 0) << run.out;
        const std::string what = std::string(c.environment ? c.environment : "(unset)") + " / " + c.attribute;
        EXPECT_EQ(count(run.out, planningLine), c.measures ? 1u : 0u) << what << "\n" << run.out;
        EXPECT_EQ(std::filesystem::exists(privateCache.path() + "/tarvane"), c.measures) << what;
    }
}

}  // namespace

// Something else than a file at the wisdom file's path neither stops the run (a FIFO would wait
// for a writer, /dev/zero never ends) nor is replaced: one warning, plans measured, nothing saved.
TEST_F(fftWisdom, NonFilesAtThePathAreLeftAloneWithOneWarning)
{
    const std::string params = parameters();
    const std::string file = fftWisdomSession::filePath();
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    const struct {
        const char* name;
        std::function<void()> make;
    } nonFiles[] = {{"FIFO", [&] { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); }},
                    {"link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", file); }}};
    for (const auto& n : nonFiles) {
        std::filesystem::remove(file);
        n.make();
        for (int run = 0; run < 2; ++run) {
            scratchDirectory runFolder;
            const programRun r = fuse(params, runFolder);
            ASSERT_EQ(r.status, 0) << n.name << "\n" << r.out;
            EXPECT_EQ(count(r.out, "WARNING: "), 1u) << n.name << "\n" << r.out;
            EXPECT_EQ(count(r.out, "WARNING: FFT wisdom file " + file + " is not a regular file"), 1u) << r.out;
            EXPECT_EQ(count(r.out, planningLine), 1u) << n.name << "\n" << r.out;
        }
        EXPECT_FALSE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file))) << n.name;
    }
    std::filesystem::remove(file);
}

// A run that finds the lock held by another says that it waits, and goes on once it is released.
TEST_F(fftWisdom, AHeldLockIsAnnounced)
{
    const std::string params = parameters();
    const std::string file = fftWisdomSession::filePath();
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    const int lock = open((file + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    scratchDirectory runFolder;
    programRun r;
    std::thread run([&] { r = fuse(params, runFolder); });
    // Released once the run has said it waits (or after a minute, when the test fails anyway).
    const std::string waiting = "Waiting for another run measuring FFT plans on this machine (it holds " + file + ".lock)";
    for (int k = 0; k < 600 && count(readWholeFile(runFolder.path() + "/stdout.txt"), waiting) == 0; ++k)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    flock(lock, LOCK_UN);
    close(lock);
    run.join();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(count(r.out, waiting), 1u) << r.out;
    EXPECT_EQ(count(r.out, planningLine), 1u) << r.out;
}
