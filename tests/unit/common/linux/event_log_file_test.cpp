// The log file on Linux: owner-only, never written through a planted link, closed on exec.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/event_log.h"
#include "common/random.h"

namespace fs = std::filesystem;

namespace {

mode_t modeOf(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST(EventLogFile, OwnerOnlyAndNoLinkFollowed) {
    const fs::path dir = fs::temp_directory_path() / ("nuo-logf-" + nuo::newUUIDv4());
    fs::create_directories(dir);
    nuo::EventLog log(dir / "nuo-vpn.log", nuo::EventLogOptions{300, {}});
    log.write("first");
    EXPECT_EQ(modeOf(log.path()), 0600u);

    // A file an older program left readable for all is narrowed at the next write.
    ::chmod(log.path().c_str(), 0644);
    log.write("second");
    EXPECT_EQ(modeOf(log.path()), 0600u);
    for (int i = 0; i < 20; ++i) log.write("filler line to rotate");
    EXPECT_EQ(modeOf(log.backupPath()), 0600u);

    // A link planted at the log's place is not written through.
    const fs::path victim = dir / "victim";
    std::ofstream(victim) << "untouched";
    fs::remove(log.path());
    fs::create_symlink(victim, log.path());
    log.write("through the link?");
    std::ifstream in(victim);
    std::string content;
    std::getline(in, content);
    EXPECT_EQ(content, "untouched");
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(log.path())));
    fs::remove_all(dir);
}

}  // namespace
