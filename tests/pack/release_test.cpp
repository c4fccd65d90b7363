// The release commands run as processes: keys, signatures and a release site that the updater's
// own parser, the update gate's metadata reader and Ed25519 verification accept; and every
// refusal leaving the site exactly as it was.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "pack_test_support.h"
#include "protocol/appcast.h"
#include "protocol/ed25519.h"
#include "protocol/metadata.h"
#include "protocol/rollout.h"
#include "protocol/signed_feed.h"
#include "protocol/version_comparator.h"
#include "tools/ed25519_keys.h"

namespace kestrova::pack {
namespace {

using namespace testing;
namespace ed = protocol::ed25519;
using Args = std::vector<std::string>;

constexpr int usage = 2;
constexpr int refused = 1;
constexpr const char* epoch = "1700000000";

// Every entry under `root` with what it holds: a file's bytes, a link's target, "dir" for a
// directory; empty when `root` does not exist.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> state;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(root, ec))) return state;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const auto name = entry.path().lexically_relative(root).string();
        if (entry.is_symlink())
            state[name] = "-> " + fs::read_symlink(entry.path()).string();
        else if (entry.is_directory())
            state[name] = "dir";
        else
            state[name] = read_bytes(entry.path());
    }
    return state;
}

struct ArchiveEntry {
    std::string path;
    mode_t type = 0;
    mode_t perm = 0;
    la_int64_t uid = -1, gid = -1;
    time_t mtime = 0;
    std::string link;
};

std::vector<ArchiveEntry> read_archive(const fs::path& file) {
    std::vector<ArchiveEntry> entries;
    archive* reader = archive_read_new();
    archive_read_support_filter_gzip(reader);
    archive_read_support_format_tar(reader);
    if (archive_read_open_filename(reader, file.c_str(), 1 << 16) != ARCHIVE_OK) {
        archive_read_free(reader);
        throw std::runtime_error("cannot read " + file.string());
    }
    archive_entry* entry = nullptr;
    while (archive_read_next_header(reader, &entry) == ARCHIVE_OK) {
        ArchiveEntry e;
        e.path = archive_entry_pathname(entry);
        e.type = archive_entry_filetype(entry);
        e.perm = archive_entry_perm(entry);
        e.uid = archive_entry_uid(entry);
        e.gid = archive_entry_gid(entry);
        e.mtime = archive_entry_mtime(entry);
        if (const char* link = archive_entry_symlink(entry)) e.link = link;
        entries.push_back(e);
    }
    archive_read_free(reader);
    return entries;
}

class ReleaseCli : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(launcher_.parent_path());
        write_bytes(launcher_, as_string(fake_template()));
        fs::permissions(launcher_, fs::perms(0755));
        write_bytes(in_ / "support.jar", "support classes");
        write_bytes(in_ / "a.jar", "jar a");
        fs::create_directories(runtime_ / "lib" / "server");
        write_bytes(runtime_ / "lib" / "server" / "libjvm.so", "not really a JVM");
        write_bytes(runtime_ / "bin-java", "#!/bin/sh\n");
        fs::permissions(runtime_ / "bin-java", fs::perms(0751));
        fs::create_directory_symlink("server", runtime_ / "lib" / "link");
        ::setenv("SOURCE_DATE_EPOCH", epoch, 1);

        const auto keys = pack({"generate-keys", "--key-file", key_.string()});
        ASSERT_EQ(keys.status, 0) << keys.err;
        public_key_ = keys.out.substr(0, keys.out.size() - 1);
    }
    void TearDown() override { ::unsetenv("SOURCE_DATE_EPOCH"); }

    RunResult pack(const Args& args) const { return run_program(KESTROVA_PACK_EXE, args, work_.path()); }

    // Builds work/OUT/Demo.app at `version`; `extra` adds or overrides options.
    fs::path bundle(const std::string& version, const std::string& out, Args extra = {"--copy-runtime"},
                    bool with_key = true) const {
        Args args{"bundle",
                  "--name",
                  "Demo",
                  "--out",
                  out,
                  "--main-class",
                  "demo.Main",
                  "--jar",
                  (in_ / "a.jar").string(),
                  "--launcher",
                  launcher_.string(),
                  "--support-jar",
                  (in_ / "support.jar").string(),
                  "--runtime",
                  runtime_.string(),
                  "--bundle-version",
                  version,
                  "--feed-url",
                  "http://127.0.0.1:1/appcast.xml"};
        if (with_key) args.insert(args.end(), {"--public-ed-key", public_key_});
        args.insert(args.end(), extra.begin(), extra.end());
        const auto result = pack(args);
        EXPECT_EQ(result.status, 0) << result.err;
        return work_.path() / out / "Demo.app";
    }

    Args release(const fs::path& app, const fs::path& site, const fs::path& key) const {
        return {"release",
                app.string(),
                "--key-file",
                key.string(),
                "--site",
                site.string(),
                "--download-url-prefix",
                "http://127.0.0.1:8000/updates"};
    }

    TempDir inputs_, work_;
    fs::path in_ = inputs_.path();
    fs::path launcher_ = in_ / "lib" / "kestrova-launcher";
    fs::path runtime_ = in_ / "jdk";
    fs::path key_ = in_ / "release.key";
    fs::path site_ = work_.path() / "site";
    std::string public_key_;
};

TEST_F(ReleaseCli, GenerateKeysWritesAPrivateFileAndPrintsItsPublicHalf) {
    struct stat info {};
    ASSERT_EQ(::stat(key_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(read_bytes(key_).rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
    const auto printed = ed::public_key_from_base64(public_key_);
    ASSERT_TRUE(printed) << public_key_;
    EXPECT_EQ(ed::public_key_of(read_key_file(key_)), *printed);

    const auto other = pack({"generate-keys", "--key-file", (in_ / "other.key").string()});
    EXPECT_NE(other.out, public_key_ + "\n");
}

TEST_F(ReleaseCli, GenerateKeysNeverReplacesAFileOrWritesThroughALink) {
    const std::string before = read_bytes(key_);
    const auto again = pack({"generate-keys", "--key-file", key_.string()});
    EXPECT_EQ(again.status, refused);
    EXPECT_NE(again.err.find("already exists"), std::string::npos) << again.err;
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(read_bytes(key_), before);

    fs::create_symlink(in_ / "elsewhere.key", in_ / "dangling.key");
    EXPECT_EQ(pack({"generate-keys", "--key-file", (in_ / "dangling.key").string()}).status, refused);
    EXPECT_FALSE(fs::exists(in_ / "elsewhere.key"));
}

// A key whose public half could not be printed is not kept, so the same command can be run again.
TEST_F(ReleaseCli, GenerateKeysKeepsNoKeyWhenItCannotPrintThePublicHalf) {
    const fs::path key = in_ / "unprinted.key";
    for (const Stdout where : {Stdout::full, Stdout::closed}) {
        const auto result = run_program(KESTROVA_PACK_EXE, {"generate-keys", "--key-file", key.string()}, work_.path(),
                                        where);
        EXPECT_EQ(result.status, refused) << result.err;
        EXPECT_NE(result.err.find("could not print the public key"), std::string::npos) << result.err;
        EXPECT_FALSE(fs::exists(fs::symlink_status(key))) << "the key stayed";
    }
    EXPECT_EQ(pack({"generate-keys", "--key-file", key.string()}).status, 0);
}

TEST_F(ReleaseCli, BundleTakesOnlyBase64Of32BytesAsThePublicKey) {
    const fs::path app = bundle("1.0", "dist", {});
    EXPECT_NE(read_bytes(app / "Contents/Info.plist").find("<key>SUPublicEDKey</key>\n\t<string>" + public_key_),
              std::string::npos);
    const std::string short_key = ed::encode_base64(std::vector<std::uint8_t>(31));
    const std::string long_key = ed::encode_base64(std::vector<std::uint8_t>(33));
    for (const std::string& bad :
         {std::string("not base64!"), short_key, long_key, public_key_ + "\n", public_key_.substr(0, 43)}) {
        SCOPED_TRACE(bad);
        const auto before = snapshot(work_.path());
        const auto result = pack({"bundle", "--name", "Other", "--out", "dist", "--main-class", "M", "--jar",
                                  (in_ / "a.jar").string(), "--launcher", launcher_.string(), "--support-jar",
                                  (in_ / "support.jar").string(), "--runtime", runtime_.string(), "--public-ed-key",
                                  bad});
        EXPECT_EQ(result.status, usage);
        EXPECT_NE(result.err.find("--public-ed-key takes base64 of a 32-byte"), std::string::npos) << result.err;
        EXPECT_EQ(snapshot(work_.path()), before);
    }
}

TEST_F(ReleaseCli, SignUpdatePrintsAVerifiableSignatureAndTheLength) {
    const fs::path file = in_ / "archive.tar.gz";
    write_bytes(file, std::string(100000, 'z') + "end");
    const auto result = pack({"sign-update", file.string(), "--key-file", key_.string()});
    ASSERT_EQ(result.status, 0) << result.err;
    std::smatch match;
    ASSERT_TRUE(std::regex_match(result.out, match,
                                 std::regex("sparkle:edSignature=\"([A-Za-z0-9+/=]+)\" length=\"(\\d+)\"\n")))
        << result.out;
    EXPECT_EQ(match[2].str(), "100003");
    const auto signature = ed::signature_from_base64(match[1].str());
    ASSERT_TRUE(signature);
    const ed::MappedFile bytes(file);
    EXPECT_TRUE(ed::verify(*ed::public_key_from_base64(public_key_), bytes.bytes(), *signature));

    const auto not_a_key = pack({"sign-update", file.string(), "--key-file", file.string()});
    EXPECT_EQ(not_a_key.status, refused);
    EXPECT_NE(not_a_key.err.find("holds no Ed25519 private key"), std::string::npos) << not_a_key.err;
}

TEST_F(ReleaseCli, ReleaseMakesASiteTheUpdaterAndTheGateAccept) {
    const fs::path old_app = bundle("1.0", "v1");
    const fs::path new_app = bundle("1.1", "v2");
    ASSERT_EQ(pack(release(old_app, site_, key_)).status, 0);
    auto args = release(new_app, site_, key_);
    args.insert(args.end(), {"--release-notes-url", "http://h/notes?a=1&b=2"});
    const auto result = pack(args);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(tree_listing(site_), (Args{"Demo-1.0.tar.gz", "Demo-1.1-from-1.0.delta", "Demo-1.1.tar.gz", "appcast.xml",
                                         "metadata.properties"}));

    const auto appcast = protocol::parse_appcast(read_bytes(site_ / "appcast.xml"));
    ASSERT_EQ(appcast.items.size(), 2u);
    EXPECT_EQ(appcast.items[0].version, "1.1") << "newest first";
    EXPECT_EQ(appcast.items[1].version, "1.0");
    const auto* best = protocol::best_item(appcast);
    ASSERT_NE(best, nullptr);
    EXPECT_EQ(best->version, "1.1");
    EXPECT_EQ(best->short_version, "1.1");
    ASSERT_TRUE(best->enclosure);
    EXPECT_EQ(best->enclosure->url, "http://127.0.0.1:8000/updates/Demo-1.1.tar.gz");
    EXPECT_EQ(best->enclosure->length, fs::file_size(site_ / "Demo-1.1.tar.gz"));
    EXPECT_EQ(best->enclosure->type, "application/gzip");

    // The enclosure's signature is the archive's, by the bundle's key.
    const std::string xml = read_bytes(site_ / "appcast.xml");
    std::smatch match;
    ASSERT_TRUE(
        std::regex_search(xml, match, std::regex("Demo-1\\.1\\.tar\\.gz\"[^>]*sparkle:edSignature=\"([^\"]+)\"")));
    const ed::MappedFile archive(site_ / "Demo-1.1.tar.gz");
    EXPECT_TRUE(ed::verify(*ed::public_key_from_base64(public_key_), archive.bytes(),
                           *ed::signature_from_base64(match[1].str())));
    EXPECT_NE(xml.find("<sparkle:releaseNotesLink>http://h/notes?a=1&amp;b=2</sparkle:releaseNotesLink>"),
              std::string::npos);

    // The gate holds exactly the older bundle.
    const auto announced = protocol::metadata_version(
        protocol::parse_metadata(read_bytes(site_ / "metadata.properties")));
    ASSERT_TRUE(announced);
    EXPECT_EQ(protocol::compare_versions("1.0", *announced), protocol::Ordering::ascending);
    EXPECT_EQ(protocol::compare_versions("1.1", *announced), protocol::Ordering::same);
}

TEST_F(ReleaseCli, TheArchiveHoldsTheBundleSortedOwnedByRootWithModesLinksAndTheEpoch) {
    const fs::path app = bundle("2.0", "dist");
    ASSERT_EQ(pack(release(app, site_, key_)).status, 0);
    const auto entries = read_archive(site_ / "Demo-2.0.tar.gz");
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.front().path, "Demo.app/");
    std::vector<std::string> paths;
    bool saw_link = false, saw_launcher = false;
    for (const auto& e : entries) {
        SCOPED_TRACE(e.path);
        paths.push_back(e.path);
        EXPECT_EQ(e.path.rfind("Demo.app/", 0), 0u);
        EXPECT_EQ(e.uid, 0);
        EXPECT_EQ(e.gid, 0);
        EXPECT_EQ(e.mtime, std::atoll(epoch));
        if (e.path == "Demo.app/Contents/runtime/Contents/Home/lib/link") {
            saw_link = true;
            EXPECT_EQ(e.type, AE_IFLNK);
            EXPECT_EQ(e.link, "server");
        }
        if (e.path == "Demo.app/Contents/runtime/Contents/Home/bin-java") {
            EXPECT_EQ(e.perm, 0751u);
        }
        if (e.path == "Demo.app/Contents/MacOS/Demo") {
            saw_launcher = true;
            EXPECT_EQ(e.perm, 0755u);
        }
    }
    EXPECT_TRUE(saw_link);
    EXPECT_TRUE(saw_launcher);
    EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
}

TEST_F(ReleaseCli, TwoReleasesOfTheSameBundleAreTheSameBytes) {
    const fs::path first = bundle("0.9", "first");
    ASSERT_EQ(pack(release(first, work_.path() / "a", key_)).status, 0);
    ASSERT_EQ(pack(release(first, work_.path() / "b", key_)).status, 0);
    const fs::path app = bundle("1.0", "dist");
    ASSERT_EQ(pack(release(app, work_.path() / "a", key_)).status, 0);
    // A touched file changes nothing: every time stamp is the epoch; nor does the lock file that a
    // start of the publisher's own copy leaves at the top of the bundle. The deltas from 0.9 are alike too.
    fs::last_write_time(app / "Contents/Resources/a.jar", fs::file_time_type::clock::now());
    std::ofstream(app / ".kestrova-lock").put('\n');
    ASSERT_EQ(pack(release(app, work_.path() / "b", key_)).status, 0);
    ASSERT_TRUE(fs::exists(work_.path() / "b" / "Demo-1.0-from-0.9.delta"));
    // The signature lines carry the clock's signing time, which may differ between the two runs.
    auto a = snapshot(work_.path() / "a"), b = snapshot(work_.path() / "b");
    for (const auto& [name, file] : {std::pair{"appcast.xml", protocol::FeedFile::appcast},
                                     std::pair{"metadata.properties", protocol::FeedFile::metadata}}) {
        for (auto* site : {&a, &b}) {
            const auto read = protocol::read_signed_feed_file((*site)[name], file);
            ASSERT_TRUE(read) << name;
            (*site)[name] = read->body;
        }
    }
    EXPECT_EQ(a, b);
    const std::string gz = read_bytes(work_.path() / "a" / "Demo-1.0.tar.gz");
    ASSERT_GT(gz.size(), 10u);
    EXPECT_EQ(gz.substr(3, 5), std::string("\0\0\0\0\0", 5)) << "no name flag, no time in the gzip header";
}

// Deltas from the newest earlier versions the site holds, as many as --deltas allows, each signed
// with the release key and listed in the item by the version it is made from.
TEST_F(ReleaseCli, ReleaseMakesSignedDeltasFromTheNewestEarlierVersions) {
    for (const char* version : {"1.0", "1.1"})
        ASSERT_EQ(pack(release(bundle(version, version), site_, key_)).status, 0);
    write_bytes(in_ / "a.jar", "jar a, changed");
    const struct {
        const char* version;
        const char* deltas;
        Args from;
    } rows[] = {
        {"1.2", nullptr, {"1.1", "1.0"}},
        {"1.3", "1", {"1.2"}},
        {"1.4", "0", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.version);
        auto args = release(bundle(row.version, row.version), site_, key_);
        if (row.deltas != nullptr) args.insert(args.end(), {"--deltas", row.deltas});
        const auto result = pack(args);
        ASSERT_EQ(result.status, 0) << result.err;
        const std::string xml = read_bytes(site_ / "appcast.xml");
        const std::string item = xml.substr(0, xml.find("</item>"));
        Args listed;
        const std::regex enclosure(
            "url=\"[^\"]*/(Demo-[^\"]+\\.delta)\" sparkle:deltaFrom=\"([^\"]+)\" length=\"(\\d+)\"[^>]*"
            "sparkle:edSignature=\"([^\"]+)\"");
        for (std::sregex_iterator it(item.begin(), item.end(), enclosure), end; it != end; ++it) {
            const auto& m = *it;
            listed.push_back(m[2].str());
            const fs::path file = site_ / m[1].str();
            EXPECT_EQ(m[1].str(), std::string("Demo-") + row.version + "-from-" + m[2].str() + ".delta");
            EXPECT_EQ(std::to_string(fs::file_size(file)), m[3].str());
            const ed::MappedFile bytes(file);
            EXPECT_TRUE(ed::verify(*ed::public_key_from_base64(public_key_), bytes.bytes(),
                                   *ed::signature_from_base64(m[4].str())));
            const auto inspected = pack({"inspect-delta", file.string()});
            EXPECT_NE(inspected.out.find("to: " + std::string(row.version) + "\n"), std::string::npos) << inspected.out;
        }
        EXPECT_EQ(listed, row.from);
        EXPECT_NO_THROW(protocol::parse_appcast(xml)) << "a client that knows no deltas still reads the feed";
    }
}

// The one release that changes keys: it carries the next key, and the copies that trust the current
// one accept its signature; the releases after it are signed with the next key.
TEST_F(ReleaseCli, AReleaseSignedWithTheCurrentKeyCanHandOverTheNextOne) {
    const fs::path next_key = in_ / "next.key";
    const auto next = pack({"generate-keys", "--key-file", next_key.string()});
    ASSERT_EQ(next.status, 0);
    const std::string next_public = next.out.substr(0, next.out.size() - 1);
    const fs::path handover = bundle("2.0", "v2", {"--copy-runtime", "--public-ed-key", next_public}, false);
    const fs::path after = bundle("3.0", "v3", {"--copy-runtime", "--public-ed-key", next_public}, false);
    auto args = release(handover, site_, key_);
    args.insert(args.end(), {"--next-key-file", next_key.string()});
    const auto made = pack(args);
    ASSERT_EQ(made.status, 0) << made.err;
    const auto made_after = pack(release(after, site_, next_key));
    ASSERT_EQ(made_after.status, 0) << made_after.err;

    const std::string xml = read_bytes(site_ / "appcast.xml");
    for (const auto& [version, key] : {std::pair{"2.0", public_key_}, std::pair{"3.0", next_public}}) {
        std::smatch match;
        ASSERT_TRUE(std::regex_search(xml, match,
                                      std::regex(std::string("Demo-") + version +
                                                 "\\.tar\\.gz\"[^>]*sparkle:edSignature=\"([^\"]+)\"")));
        const ed::MappedFile archive(site_ / (std::string("Demo-") + version + ".tar.gz"));
        EXPECT_TRUE(
            ed::verify(*ed::public_key_from_base64(key), archive.bytes(), *ed::signature_from_base64(match[1].str())))
            << version;
    }
}

// Runs on one site take turns: whichever finishes, the appcast offers every version that was released.
TEST_F(ReleaseCli, TwoReleasesAtOnceBothReachTheAppcast) {
    const fs::path base = bundle("1.0", "v1");
    const fs::path apps[] = {bundle("1.1", "v11"), bundle("1.2", "v12")};
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        const fs::path site = work_.path() / ("site" + std::to_string(round));
        ASSERT_EQ(pack(release(base, site, key_)).status, 0);
        RunResult results[2];
        {
            std::thread first([&] { results[0] = pack(release(apps[0], site, key_)); });
            results[1] = pack(release(apps[1], site, key_));
            first.join();
        }
        std::set<std::string> offered;
        for (const auto& item : protocol::parse_appcast(read_bytes(site / "appcast.xml")).items)
            offered.insert(item.version);
        EXPECT_EQ(results[1].status, 0) << results[1].err;
        EXPECT_TRUE(offered.count("1.2"));
        // 1.1 is refused if 1.2 came first; if it came in, it stays.
        if (results[0].status == 0)
            EXPECT_TRUE(offered.count("1.1"));
        else
            EXPECT_NE(results[0].err.find("not newer than 1.2"), std::string::npos) << results[0].err;
    }
}

TEST_F(ReleaseCli, ReleasingTheSameVersionAgainReplacesItsItem) {
    const fs::path app = bundle("1.0", "dist");
    ASSERT_EQ(pack(release(app, site_, key_)).status, 0);
    auto first = snapshot(site_);
    ASSERT_EQ(pack(release(app, site_, key_)).status, 0);
    auto second = snapshot(site_);
    // The same site but for the signature lines, whose serial every run raises.
    for (const auto& [name, file] : {std::pair{"appcast.xml", protocol::FeedFile::appcast},
                                     std::pair{"metadata.properties", protocol::FeedFile::metadata}}) {
        const auto before = protocol::read_signed_feed_file(first[name], file);
        const auto after = protocol::read_signed_feed_file(second[name], file);
        ASSERT_TRUE(before && after) << name;
        EXPECT_LT(before->stamp.serial, after->stamp.serial) << name;
        first[name] = before->body;
        second[name] = after->body;
    }
    EXPECT_EQ(second, first);
    EXPECT_EQ(protocol::parse_appcast(read_bytes(site_ / "appcast.xml")).items.size(), 1u);
}

// A channel's release reaches its followers alone and leaves the gate naming the default channel's
// newest, with how it is rolled out; the notes file becomes the item's description.
TEST_F(ReleaseCli, ChannelPhasedAndCriticalReleasesAreWrittenForThePickerAndTheGate) {
    const fs::path stable = bundle("1.1", "v1", {"--copy-runtime", "--update-channel", "beta"});
    const fs::path beta = bundle("2.0b1", "v2");
    write_bytes(in_ / "notes.html", "<p>Faster &amp; safer</p>");
    auto args = release(stable, site_, key_);
    args.insert(args.end(), {"--phased-rollout-interval", "3600", "--critical-update", "--release-notes",
                             (in_ / "notes.html").string()});
    ASSERT_EQ(pack(args).status, 0);
    args = release(beta, site_, key_);
    args.insert(args.end(), {"--channel", "beta"});
    const auto result = pack(args);
    ASSERT_EQ(result.status, 0) << result.err;

    EXPECT_NE(read_bytes(stable / "Contents" / "Info.plist").find("<key>KestrovaUpdateChannels</key>"),
              std::string::npos);
    const auto appcast = protocol::parse_appcast(read_bytes(site_ / "appcast.xml"));
    ASSERT_EQ(appcast.items.size(), 2u);
    EXPECT_EQ(appcast.items[0].channel, "beta");
    const protocol::AppcastItem& phased = appcast.items[1];
    EXPECT_EQ(phased.phased_rollout_interval, 3600);
    EXPECT_TRUE(phased.critical_update);
    EXPECT_EQ(phased.description, "<p>Faster &amp; safer</p>");
    EXPECT_EQ(protocol::parse_rfc822_date(phased.pub_date.value_or("")), std::stoll(epoch));
    EXPECT_EQ(protocol::best_item(appcast)->version, "1.1") << "a default copy saw the beta";
    protocol::ItemAudience follower;
    follower.channels = {"beta"};
    EXPECT_EQ(protocol::best_item(appcast, follower)->version, "2.0b1");

    const std::string metadata = read_bytes(site_ / "metadata.properties");
    EXPECT_EQ(protocol::metadata_version(protocol::parse_metadata(metadata)), "1.1");
    const protocol::MetadataRollout rollout = protocol::metadata_rollout(metadata);
    EXPECT_EQ(rollout.published, std::stoll(epoch));
    EXPECT_EQ(rollout.interval, 3600);
    EXPECT_TRUE(rollout.critical);

    // A channel release older than its channel's newest is refused like any other.
    args = release(bundle("1.9", "v3"), site_, key_);
    args.insert(args.end(), {"--channel", "beta"});
    EXPECT_NE(pack(args).status, 0);
    for (const Args& bad : {Args{"--channel", "be ta"}, Args{"--phased-rollout-interval", "0"},
                            Args{"--release-notes", (in_ / "missing").string()}}) {
        args = release(beta, site_, key_);
        args.insert(args.end(), bad.begin(), bad.end());
        const auto answer = pack(args);
        EXPECT_NE(answer.status, 0) << bad[0];
        EXPECT_EQ(std::count(answer.err.begin(), answer.err.end(), '\n'), 1) << answer.err;
    }
}

// A refresh signs what the last release wrote again, later and with a higher serial, and never
// vouches for a file the release key did not sign.
TEST_F(ReleaseCli, RefreshSignsTheSitesFilesAgainButNeverWhatNoReleaseSigned) {
    const Args refresh = {"release", "--refresh",    "--key-file",   key_.string(),
                          "--site",  site_.string(), "--expires-in", "7"};
    ASSERT_EQ(pack(release(bundle("1.0", "dist"), site_, key_)).status, 0);
    const std::string released = read_bytes(site_ / "metadata.properties");
    const auto refreshed_run = pack(refresh);
    ASSERT_EQ(refreshed_run.status, 0) << refreshed_run.err;
    const auto before = protocol::read_signed_feed_file(released, protocol::FeedFile::metadata);
    const std::string text = read_bytes(site_ / "metadata.properties");
    const auto after = protocol::read_signed_feed_file(text, protocol::FeedFile::metadata);
    ASSERT_TRUE(before && after) << text;
    EXPECT_EQ(after->body, before->body);
    EXPECT_GT(after->stamp.serial, before->stamp.serial);
    ASSERT_TRUE(after->stamp.expires_at);
    EXPECT_EQ(*after->stamp.expires_at - after->stamp.signed_at, 7 * 86400);
    EXPECT_TRUE(protocol::is_signed_by(*after, *ed::public_key_from_base64(public_key_)));

    write_bytes(site_ / "metadata.properties", "app.version=9\napp.revision=9\n" + text);
    const auto tampered = pack(refresh);
    EXPECT_EQ(tampered.status, 1);
    EXPECT_NE(tampered.err.find("metadata.properties carries no signature of --key-file"), std::string::npos)
        << tampered.err;
}

TEST_F(ReleaseCli, ReleaseKeepsWhatItDoesNotKnowInAnExistingAppcast) {
    fs::create_directories(site_);
    write_bytes(
        site_ / "appcast.xml",
        "<?xml version=\"1.0\"?>\n<rss version=\"2.0\" xmlns:s=\"http://www.andymatuschak.org/xml-namespaces/sparkle\""
        " xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\n  <channel>\n    <title>Mine &amp; yours</title>\n"
        "    <item><title>Mac</title><s:version>9.0</s:version><enclosure url=\"m.zip\" s:os=\"macos\"/></item>\n"
        "    <item><title>Old</title><dc:creator>me</dc:creator><s:version>0.9</s:version>"
        "<s:releaseNotesLink xml:lang=\"de\">n.html</s:releaseNotesLink></item>\n"
        "  </channel>\n</rss>\n");
    ASSERT_EQ(pack(release(bundle("1.0", "dist"), site_, key_)).status, 0);
    const std::string xml = read_bytes(site_ / "appcast.xml");
    const auto appcast = protocol::parse_appcast(xml);
    EXPECT_EQ(appcast.title, "Mine & yours");
    ASSERT_EQ(appcast.items.size(), 3u);
    EXPECT_EQ(appcast.items[0].version, "1.0");
    EXPECT_EQ(appcast.items[1].os, "macos");
    EXPECT_EQ(appcast.items[2].title, "Old");
    EXPECT_NE(xml.find(">me</"), std::string::npos) << xml;
    EXPECT_NE(xml.find(" xml:lang=\"de\""), std::string::npos) << xml;
    EXPECT_EQ(xml.find("XML/1998/namespace"), std::string::npos) << xml;
    EXPECT_EQ(protocol::best_item(appcast)->version, "1.0");
}

TEST_F(ReleaseCli, EachRefusalLeavesTheSiteUntouched) {
    const fs::path current = bundle("2.0", "current");
    ASSERT_EQ(pack(release(current, site_, key_)).status, 0);
    const fs::path linked = bundle("3.0", "linked", {});
    const fs::path keyless = bundle("3.0", "keyless", {"--copy-runtime"}, false);
    const fs::path older = bundle("1.9", "older");
    const fs::path fine = bundle("3.0", "fine");
    const auto other_key = in_ / "other.key";
    ASSERT_EQ(pack({"generate-keys", "--key-file", other_key.string()}).status, 0);
    fs::create_directories(work_.path() / "broken");
    write_bytes(work_.path() / "broken" / "appcast.xml", "<rss><channel><item>");
    // An appcast that has room for less than one more item before the clients' limit.
    fs::create_directories(work_.path() / "nearly-full");
    write_bytes(work_.path() / "nearly-full" / "appcast.xml", "<rss version=\"2.0\"><channel><description>" +
                                                                  std::string((4u << 20) - 400, 'x') +
                                                                  "</description></channel></rss>");
    const fs::path next_key = in_ / "next.key";
    const auto next = pack({"generate-keys", "--key-file", next_key.string()});
    ASSERT_EQ(next.status, 0);
    const fs::path next_keyed = bundle("3.0", "next", {"--copy-runtime", "--public-ed-key", next.out.substr(0, 44)},
                                       false);
    const auto with_next = [&](const fs::path& app, const fs::path& next_file) {
        auto args = release(app, site_, key_);
        args.insert(args.end(), {"--next-key-file", next_file.string()});
        return args;
    };

    const struct {
        Args args;
        int status;
        const char* contains;
    } cases[] = {
        {release(linked, site_, key_), refused, "is a link, not a copy"},
        {release(keyless, site_, key_), refused, "has no SUPublicEDKey"},
        {release(fine, site_, other_key), refused, "is not the public half of"},
        {release(older, site_, key_), refused, "version 1.9 is not newer than 2.0"},
        {release(fine, work_.path() / "broken", key_), refused, "appcast.xml cannot be read"},
        {release(fine, site_, in_ / "a.jar"), refused, "holds no Ed25519 private key"},
        {release(in_, site_, key_), refused, "is not an application bundle"},
        {{"release", fine.string(), "--key-file", key_.string(), "--site", site_.string()},
         usage,
         "missing required option --download-url-prefix"},
        {release(linked, work_.path() / "new-site", key_), refused, "is a link"},
        {release(fine, work_.path() / "nearly-full", key_), refused, "more than the 4194304 the updater reads"},
        {with_next(fine, next_key), refused, "is still --key-file's public key"},
        {with_next(next_keyed, key_), refused, "is the same key as --key-file"},
        {with_next(next_keyed, other_key), refused, "the public half of neither"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const auto before = snapshot(work_.path());
        const auto result = pack(c.args);
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_EQ(result.err.rfind("kestrova-pack: ", 0), 0u) << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        EXPECT_NE(result.err.find(c.contains), std::string::npos) << result.err;
        EXPECT_EQ(snapshot(work_.path()), before) << "something was written";
    }

    ::setenv("SOURCE_DATE_EPOCH", "yesterday", 1);
    const auto before = snapshot(work_.path());
    EXPECT_EQ(pack(release(fine, site_, key_)).status, usage);
    EXPECT_EQ(snapshot(work_.path()), before);
}

}  // namespace
}  // namespace kestrova::pack
