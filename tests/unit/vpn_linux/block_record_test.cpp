// The tunnel service's record of a held block: written, read back, parsed strictly, removed.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "vpn/linux/block_record.h"
#include "vpn/policy.h"

namespace {

using nuo::vpn::linuxsys::HeldBlockRecord;
namespace lx = nuo::vpn::linuxsys;

// Gives each test a new directory of its own, so that no record or leftover file from another test
// can change what is read.
class BlockRecordFile : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "nuo-block-record-XXXXXX").string();
        // mkdtemp replaces the X's in the string itself, so `dir` can be set only afterwards. If
        // it fails, the test body does not run.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        record = dir / lx::kHeldBlockRecordName;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    // Binary mode keeps line ends and zero bytes as given. The temporary stream closes at the end
    // of the statement, so the content is in the file before it is read.
    void put(const std::string& content) { std::ofstream(record, std::ios::binary) << content; }

    std::filesystem::path dir;
    std::filesystem::path record;
};

// Reading has three outcomes: nothing when there is no file, the record when every byte fits the
// format, and otherwise a damaged record with an empty server. A caller can thus tell "no record"
// from "a record that cannot be read".
TEST_F(BlockRecordFile, ReadsWhatIsThere) {
    const HeldBlockRecord damaged{.server = "", .damaged = true};
    // The binary row states its length because a plain literal would end at its first zero byte
    // and repeat the empty case.
    struct Case {
        const char* what;
        std::optional<std::string> content;  // none: no file
        std::optional<HeldBlockRecord> read;
    } cases[] = {
        {"missing", std::nullopt, std::nullopt},
        {"with a server", "nuo-vpn held block 1\nserver 203.0.113.10\n",
         HeldBlockRecord{"203.0.113.10", false}},
        {"without a server", "nuo-vpn held block 1\n", HeldBlockRecord{"", false}},
        {"empty", "", damaged},
        {"another header", "nuo-vpn held block 2\nserver 203.0.113.10\n", damaged},
        {"header without its line end", "nuo-vpn held block 1", damaged},
        {"server without its line end", "nuo-vpn held block 1\nserver 203.0.113.10", damaged},
        {"a second line after the server", "nuo-vpn held block 1\nserver 203.0.113.10\nserver 1.1.1.1\n",
         damaged},
        {"an empty server", "nuo-vpn held block 1\nserver \n", damaged},
        {"not an address", "nuo-vpn held block 1\nserver vpn.example\n", damaged},
        {"leading zeros", "nuo-vpn held block 1\nserver 203.0.113.010\n", damaged},
        {"an IPv6 server", "nuo-vpn held block 1\nserver 2001:db8::1\n", damaged},
        {"a space after the address", "nuo-vpn held block 1\nserver 203.0.113.10 \n", damaged},
        {"Windows line ends", "nuo-vpn held block 1\r\nserver 203.0.113.10\r\n", damaged},
        {"cut short", "nuo-vpn held bl", damaged},
        {"far too long", "nuo-vpn held block 1\n" + std::string(4096, '#'), damaged},
        {"binary", std::string("\0\1\2\3", 4), damaged},
    };
    for (const Case& c : cases) {
        // The last row's file must go first, or the missing case would find one.
        std::filesystem::remove(record);
        if (c.content) put(*c.content);
        EXPECT_EQ(lx::readBlockRecord(record), c.read) << c.what;
    }

    // Something else in its place: there, but not readable as a record.
    std::filesystem::remove(record);
    // The link's target holds a valid record, so a reader that followed the link would return it
    // as undamaged. The expected result shows that the link itself is refused.
    std::filesystem::create_symlink(dir / "elsewhere", record);
    std::ofstream(dir / "elsewhere") << "nuo-vpn held block 1\n";
    EXPECT_EQ(lx::readBlockRecord(record), damaged) << "a link";
    std::filesystem::remove(record);
    std::filesystem::create_directory(record);
    EXPECT_EQ(lx::readBlockRecord(record), damaged) << "a directory";
}

TEST_F(BlockRecordFile, WrittenOwnerOnlyInPlaceOfTheLastAndRemoved) {
    // An Error is true when something failed, so false means the record was written.
    ASSERT_FALSE(lx::writeBlockRecord(record, "203.0.113.10"));
    EXPECT_EQ(lx::readBlockRecord(record), (HeldBlockRecord{"203.0.113.10", false}));
    struct stat st {};
    ASSERT_EQ(stat(record.c_str(), &st), 0);
    // The mask removes the file type bits and leaves the permissions: read and write for the
    // owner, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A new file left by a write a crash cut short is no obstacle; the record is replaced whole.
    std::ofstream(dir / "held-block.new") << "half";
    ASSERT_FALSE(lx::writeBlockRecord(record, ""));
    EXPECT_EQ(lx::readBlockRecord(record), (HeldBlockRecord{"", false}));
    EXPECT_EQ(std::filesystem::directory_iterator(dir)->path(), record);  // nothing beside it

    EXPECT_FALSE(lx::removeBlockRecord(record));
    EXPECT_EQ(lx::readBlockRecord(record), std::nullopt);
    EXPECT_FALSE(lx::removeBlockRecord(record));  // none to remove is no error

    // The directory does not exist, so the first open fails. The message names the ".new" file,
    // which shows that a write begins there and leaves the record alone until later.
    const nuo::Error e = lx::writeBlockRecord(dir / "absent" / "held-block", "203.0.113.10");
    EXPECT_EQ(e.text(),
              "open " + (dir / "absent" / "held-block.new").string() + ": No such file or directory");
}

// An empty server must be written as the header alone, because the parser takes a "server" line
// with no address as damaged. The other values include both ends of the IPv4 range.
TEST(BlockRecord, FormatParsesBack) {
    for (const std::string server : {"203.0.113.10", "", "0.0.0.0", "255.255.255.255"})
        EXPECT_EQ(lx::parseBlockRecord(lx::formatBlockRecord(server)), (HeldBlockRecord{server, false}))
            << server;
}

// `permittedServer` finds the address in the rules themselves. Where `blockRules` made no permit,
// as for an IPv6 server, the answer is empty, just as for a policy with no rules.
TEST(BlockRecord, TheServerIsTheOneTheBlockLetsThrough) {
    using namespace nuo::vpn;
    auto policyOf = [](std::vector<PolicyRule> rules) {
        NetworkPolicy p;
        p.rules = std::move(rules);
        return p;
    };
    EXPECT_EQ(policyOf(blockRules("203.0.113.10", ResolverPermits::none)).permittedServer(),
              "203.0.113.10");
    EXPECT_EQ(policyOf(blockRules("", ResolverPermits::none)).permittedServer(), "");
    EXPECT_EQ(policyOf(blockRules("2001:db8::1", ResolverPermits::tunnelUp)).permittedServer(), "");
    EXPECT_EQ(policyOf(ipv6Rules()).permittedServer(), "");
    EXPECT_EQ(NetworkPolicy{}.permittedServer(), "");
}

}  // namespace
