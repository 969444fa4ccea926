// Outputs that appear whole or not at all: the temporary beside the final name, its removal on
// every path that does not commit, and writers killed or stopped by a full disk mid-file.

#include "vxs_atomic_file.h"
#include "vxs_imageIO.h"
#include "vxs_test_util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <memory>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vxstest;

namespace {

std::string fileName(const std::string& path)
{
    return std::filesystem::path(path).filename().string();
}

mode_t permissionBits(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

} // namespace

TEST(VxsAtomicFile, CommitReplacesThePreviousFileAtOnce)
{
    ScratchDir dir;
    const std::string path = dir.path("out.raw");
    writeFile(path, Bytes{1, 2, 3});
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);

    vxs_atomicFile out;
    ASSERT_TRUE(out.open(path));
    ASSERT_NE(out.file(), nullptr);
    EXPECT_EQ(out.temporaryPath().rfind(path + ".tmp-" + std::to_string(getpid()) + "-", 0), 0u)
        << out.temporaryPath();
    EXPECT_EQ(temporariesIn(dir.path("")), std::vector<std::string>{fileName(out.temporaryPath())});

    // Written with a seek back, as the block writer fills in its offset table.
    const unsigned char data[] = {9, 8, 7, 6, 5};
    ASSERT_EQ(std::fwrite(data, 1, 5, out.file()), 5u);
    ASSERT_EQ(std::fseek(out.file(), 1, SEEK_SET), 0);
    ASSERT_EQ(std::fputc(0, out.file()), 0);
    EXPECT_EQ(readFile(path), (Bytes{1, 2, 3})) << "the previous file stays until the commit";

    ASSERT_TRUE(out.commit());
    EXPECT_EQ(out.file(), nullptr);
    EXPECT_EQ(readFile(path), (Bytes{9, 0, 7, 6, 5}));
    EXPECT_TRUE(temporariesIn(dir.path("")).empty());
    EXPECT_EQ(permissionBits(path), mode_t(0640)) << "a replaced file keeps its permission bits";
}

TEST(VxsAtomicFile, UncommittedTemporaryIsRemoved)
{
    ScratchDir dir;
    const std::string path = dir.path("out.raw");
    const struct {
        const char* what;
        void (*end)(std::unique_ptr<vxs_atomicFile>& file, const std::string& path);
    } ways[] = {
        {"discarded", [](std::unique_ptr<vxs_atomicFile>& f, const std::string&) {
             f->discard();
             errno = 0;
             EXPECT_FALSE(f->commit()) << "nothing left to commit";
             EXPECT_EQ(errno, EBADF);
         }},
        {"destroyed", [](std::unique_ptr<vxs_atomicFile>& f, const std::string&) { f.reset(); }},
        {"opened again", [](std::unique_ptr<vxs_atomicFile>& f, const std::string& p) {
             ASSERT_TRUE(f->open(p + ".other"));
             f->discard();
         }},
    };
    for (const auto& w : ways) {
        writeFile(path, Bytes{4, 5});
        auto file = std::make_unique<vxs_atomicFile>();
        ASSERT_TRUE(file->open(path)) << w.what;
        std::fputs("never seen", file->file());
        w.end(file, path);
        EXPECT_EQ(readFile(path), (Bytes{4, 5})) << w.what;
        EXPECT_TRUE(temporariesIn(dir.path("")).empty()) << w.what;
        EXPECT_FALSE(std::filesystem::exists(path + ".other")) << w.what;
    }
}

TEST(VxsAtomicFile, RefusedNames)
{
    ScratchDir dir;
    std::filesystem::create_directory(dir.path("folder"));
    std::filesystem::create_symlink(dir.path("nowhere/target"), dir.path("dangling"));
    const struct {
        const char* what;
        std::string path;
        int error;
    } cases[] = {
        {"missing folder", dir.path("missing/out.raw"), ENOENT},
        {"a folder", dir.path("folder"), EISDIR},
        {"a device", "/dev/null", EINVAL},
        {"empty name", "", ENOENT},
        {"link to a missing folder", dir.path("dangling"), ENOENT},
    };
    for (const auto& c : cases) {
        vxs_atomicFile out;
        errno = 0;
        EXPECT_FALSE(out.open(c.path)) << c.what;
        EXPECT_EQ(errno, c.error) << c.what;
        EXPECT_EQ(out.file(), nullptr) << c.what;
        EXPECT_FALSE(out.commit()) << c.what;
    }
    EXPECT_TRUE(temporariesIn(dir.path("")).empty());
    EXPECT_TRUE(temporariesIn(dir.path("folder")).empty());
    EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));
}

TEST(VxsAtomicFile, LinkKeptAndItsTargetReplaced)
{
    ScratchDir dir;
    std::filesystem::create_directory(dir.path("data"));
    const std::string target = dir.path("data/volume.raw"), link = dir.path("volume.raw");
    writeFile(target, Bytes{1});
    std::filesystem::create_symlink(target, link);

    vxs_atomicFile out;
    ASSERT_TRUE(out.open(link));
    EXPECT_EQ(temporariesIn(dir.path("data")).size(), 1u) << "the temporary sits beside the target";
    std::fputc(2, out.file());
    ASSERT_TRUE(out.commit());
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(readFile(target), Bytes{2});
}

// Names relative to the working folder, and a name as long as a name may be (its temporary
// still within the limit).
TEST(VxsAtomicFile, RelativeAndLongestNames)
{
    ScratchDir dir;
    const auto before = std::filesystem::current_path();
    std::filesystem::current_path(dir.path(""));
    for (const std::string& name : {std::string("relative.raw"), std::string(255, 'n')}) {
        vxs_atomicFile out;
        ASSERT_TRUE(out.open(name)) << name;
        EXPECT_EQ(out.temporaryPath().find('/'), std::string::npos) << out.temporaryPath();
        EXPECT_LE(out.temporaryPath().size(), 255u);
        std::fputc(3, out.file());
        EXPECT_TRUE(out.commit()) << name;
        EXPECT_EQ(readFile(dir.path(name)), Bytes{3}) << name;
    }
    std::filesystem::current_path(before);
    EXPECT_TRUE(temporariesIn(dir.path("")).empty());
}

// Temporaries a killed writer left: the next write of that name removes those last changed before
// this program started whose writer is gone, and nothing else.
TEST(VxsAtomicFile, StaleTemporariesOfTheNameAreSweptAtItsNextWrite)
{
    ScratchDir dir;
    // A pid that is no process: a child that has ended and been waited for.
    const pid_t gone = fork();
    if (gone == 0)
        _exit(0);
    ASSERT_GT(gone, 0);
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    const std::string goneWriter = std::to_string(gone) + "-0-00000000deadbeef";
    const std::string liveWriter = std::to_string(getppid()) + "-1-0000000000000000";
    const struct {
        std::string name;
        bool old;
        bool swept;
    } temporaries[] = {
        {"out.raw.tmp-" + goneWriter, true, true},
        {"out.raw.tmp-" + goneWriter + "0", false, false}, // changed since this program started
        {"other.raw.tmp-" + goneWriter, true, false},      // another final name
        {"out.raw.tmp-" + liveWriter, true, false},        // its writer lives (this test's parent)
        {"out.raw.tmp-x", true, false},                    // no pid: not a temporary of ours
    };
    for (const auto& t : temporaries) {
        writeFile(dir.path(t.name), Bytes{1});
        const time_t hourAgo = time(nullptr) - 3600;
        const struct timespec times[2] = {{hourAgo, 0}, {hourAgo, 0}};
        if (t.old) {
            ASSERT_EQ(utimensat(AT_FDCWD, dir.path(t.name).c_str(), times, 0), 0);
        }
    }
    vxs_atomicFile out;
    ASSERT_TRUE(out.open(dir.path("out.raw")));
    std::fputc(1, out.file());
    ASSERT_TRUE(out.commit());
    for (const auto& t : temporaries)
        EXPECT_EQ(std::filesystem::exists(dir.path(t.name)), !t.swept) << t.name;
}

// A writer ended by a signal in the middle of a large file: the previous file of that name is
// intact; SIGTERM also removes the temporary, SIGKILL cannot.
TEST(VxsAtomicWrite, WriterKilledMidFileLeavesThePreviousFile)
{
    // Incompressible and large enough that one bzip2 thread needs seconds: the signal lands
    // long before the end.
    const uint32_t dims[5] = {1024, 1024, 32, 1, 1};
    const Bytes big = randomBytes(elementCount(dims), 11);
    const uint32_t smallDims[5] = {20, 10, 6, 1, 1};
    for (int signal : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(strsignal(signal));
        ScratchDir dir;
        const std::string path = dir.path("vol.vxs");
        {
            vxs_imageIO io(path);
            io.header.setFields(smallDims, 1, nullptr, nullptr, 1, nullptr, 2);
            ASSERT_EQ(io.writeImage(smoothImage(smallDims, 2).data(), 2), 0);
        }
        const Bytes previous = readFile(path);

        const pid_t child = startChild([&] {
            vxs_imageIO io(path);
            io.header.setFields(dims, 0, nullptr, nullptr, 1, nullptr, 2);
            return io.writeImage(big.data(), 1);
        });
        ASSERT_GT(child, 0);
        // Once the temporary exists the writer is inside the file. The bound only keeps a broken
        // writer from hanging the test.
        bool writing = false, ended = false;
        int status = 0;
        for (int k = 0; k < 3000 && !writing && !ended; k++) {
            ended = waitpid(child, &status, WNOHANG) == child;
            writing = !temporariesIn(dir.path("")).empty();
            if (!writing && !ended)
                usleep(10000);
        }
        if (!ended) {
            kill(child, writing ? signal : SIGKILL);
            ASSERT_EQ(waitpid(child, &status, 0), child);
        }
        ASSERT_TRUE(writing && !ended) << "the writer was not signalled inside the file";
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
        EXPECT_TRUE(readFile(path) == previous);
        const auto left = temporariesIn(dir.path(""));
        if (signal == SIGTERM)
            EXPECT_TRUE(left.empty());
        else
            EXPECT_LE(left.size(), 1u); // at most the one stale temporary, beside an intact file
    }
}

// A file size limit (SIGXFSZ ignored) makes write() fail with EFBIG as a full disk fails it with
// ENOSPC, without privileges or a special file system.
TEST(VxsAtomicWrite, FullDiskLeavesThePreviousFile)
{
    ScratchDir dir;
    const std::string path = dir.path("vol.vxs");
    const std::string outputPath = dir.path("child.out");
    const uint32_t dims[5] = {256, 256, 16, 1, 1};
    const Bytes img = randomBytes(elementCount(dims), 5);
    const struct {
        const char* what;
        std::function<int()> write;
        int expected;
    } cases[] = {
        {"block data through the vxs writer",
         [&] {
             vxs_imageIO io(path);
             io.header.setFields(dims, 0, nullptr, nullptr, 0, nullptr, 2);
             return io.writeImage(img.data(), 2);
         },
         VXS_ERROR_DATA},
        {"buffered tail flushed by the commit",
         [&] {
             vxs_atomicFile out;
             if (!out.open(path))
                 return 10;
             const std::string text(3000, 'x'); // stays in the stream buffer until the commit
             std::fputs(text.c_str(), out.file());
             errno = 0;
             return out.commit() ? 0 : errno == EFBIG ? 1 : 11;
         },
         1},
    };
    for (const auto& c : cases) {
        writeFile(path, Bytes(5000, 7));
        const int code = exitCodeOfChild(
            [&] {
                const rlimit limit{1000, 1000};
                setrlimit(RLIMIT_FSIZE, &limit);
                std::signal(SIGXFSZ, SIG_IGN);
                return c.write();
            },
            outputPath);
        EXPECT_EQ(code, c.expected) << c.what;
        EXPECT_TRUE(readFile(path) == Bytes(5000, 7)) << c.what;
        EXPECT_TRUE(temporariesIn(dir.path("")).empty()) << c.what;
        if (c.expected == VXS_ERROR_DATA) {
            const Bytes out = readFile(outputPath);
            EXPECT_EQ(std::string(out.begin(), out.end()),
                      "ERROR: writeImage: writing file " + path + " failed (disk full or I/O error)\n");
        }
    }
}
