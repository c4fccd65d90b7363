// End-to-end: what kestrova-pack bundle takes beyond single JARs (a main JAR's manifest, a directory
// of JARs, resources) reaches a real JVM started by the launcher, and what it cannot carry is
// refused with one line.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "tests/support/bundle.h"

namespace kestrova::testing {
namespace {

namespace fs = std::filesystem;

void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> pack(std::vector<std::string> args) {
    args.insert(args.begin(), Artefacts::pack_tool().string());
    return args;
}

// The fixture as an application lays it out: the main JAR, what its Class-Path names beside it
// (lib/fixture-helper.jar, conf/), and a data directory to ship as a resource.
class MainJarBundle : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(app_ / "lib");
        fs::copy_file(Artefacts::fixture_main_jar(), app_ / "main.jar");
        fs::copy_file(Artefacts::fixture_helper_jar(), app_ / "lib" / "helper.jar");
        write_text(app_ / "conf" / "fixture.properties", "from the conf directory\n");
        write_text(data_ / "greeting.txt", "hello resource\n");
    }

    BundleRecipe recipe(std::vector<std::string> extra) const {
        BundleRecipe s;
        s.name = "Fixture";
        s.main_class.clear();
        s.jars.clear();
        s.extra = std::move(extra);
        return s;
    }

    // A JAR of the fixture's classes whose manifest is `manifest`, made with the JDK's jar tool.
    fs::path jar_with_manifest(const std::string& name, const std::string& manifest) const {
        const fs::path classes = dir_.path() / ("classes-" + name);
        fs::create_directories(classes);
        write_text(classes / "marker.txt", "x");
        write_text(dir_.path() / (name + ".mf"), manifest);
        const fs::path jar = app_ / name;
        const auto r = run_process({(Artefacts::java_home() / "bin" / "jar").string(), "--create", "--file",
                                    jar.string(), "--manifest", (dir_.path() / (name + ".mf")).string(), "-C",
                                    classes.string(), "."});
        if (r.exit_status != 0) throw std::runtime_error("jar failed: " + r.err);
        return jar;
    }

    TempDir dir_;
    fs::path app_ = dir_.path() / "app";
    fs::path data_ = dir_.path() / "data";
    fs::path out_ = dir_.path() / "dist";
};

TEST_F(MainJarBundle, ManifestGrantsClassPathAndResourcesReachTheApplication) {
    const auto executable = make_bundle(out_, recipe({"--main-jar", (app_ / "main.jar").string(), "--resource",
                                                      data_.string(), "--console"}));
    const auto r = launch(executable);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const fs::path resources = fs::canonical(out_ / "Fixture.app" / "Contents" / "Resources");
    EXPECT_EQ(value_of(r.out, "opens.java.lang"), "true");
    EXPECT_EQ(value_of(r.out, "opens.java.util"), "true");
    EXPECT_EQ(value_of(r.out, "opens.java.io"), "false");  // what the manifest does not name stays closed
    EXPECT_EQ(value_of(r.out, "exports.sun.nio.ch"), "true");
    EXPECT_EQ(value_of(r.out, "helper"), "hello from the Class-Path");
    EXPECT_EQ(value_of(r.out, "helper.from"), (resources / "lib" / "helper.jar").string());
    EXPECT_EQ(value_of(r.out, "class-path-dir"), "from the conf directory");
    EXPECT_EQ(value_of(r.out, "resource"), "hello resource");
    EXPECT_EQ(value_of(r.out, "java.class.path"),
              (resources / "kestrova-support.jar").string() + ":" + (resources / "main.jar").string());
}

TEST_F(MainJarBundle, WhatTheManifestCannotCarryIsOneLineNamingIt) {
    const struct {
        const char* jar;
        std::string manifest;
        std::string contains;
    } cases[] = {
        {"directory.jar", "Main-Class: fixture.Main\nClass-Path: /usr/\n",
         "the directory \"/usr\" by its absolute path"},
        {"url.jar", "Main-Class: fixture.Main\nClass-Path: http://example.com/x.jar\n",
         "a URL the bundle cannot carry"},
        {"climbs.jar", "Main-Class: fixture.Main\nClass-Path: ../x.jar\n", "\"../x.jar\", outside the JAR's directory"},
        {"nomain.jar", "Class-Path: lib/helper.jar\n", "names no Main-Class"},
        {"opens.jar", "Main-Class: fixture.Main\nAdd-Opens: java.base\n", "\"java.base\", which is not MODULE/PACKAGE"},
        {"native.jar", "Main-Class: fixture.Main\nEnable-Native-Access: java.base\n", "accepts only ALL-UNNAMED"},
        {"secret.jar", "Main-Class: fixture.Main\nClass-Path: lib/helper.jar signing-key.pem\n",
         "names \"" + (app_ / "signing-key.pem").string() + "\", which is neither a JAR nor a directory"},
    };
    write_text(app_ / "signing-key.pem", "-----BEGIN PRIVATE KEY-----\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.jar);
        const fs::path jar = jar_with_manifest(c.jar, c.manifest);
        const auto r = run_process(
            pack({"bundle", "--name", "Fixture", "--out", out_.string(), "--main-jar", jar.string()}));
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find(c.contains), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(out_)) << "nothing is written";
    }
}

// What java -jar passes over in a main JAR's manifest (a Class-Path entry that names nothing, an
// opening or export the runtime lacks), the bundle leaves out with one warning, and it starts
// without the JVM's warnings.
TEST_F(MainJarBundle, WhatJavaSkipsInTheManifestIsLeftOutWithOneWarning) {
    const struct {
        std::string manifest;
        std::string warned;
    } cases[] = {
        {"Class-Path: lib/helper.jar conf/ /usr/lib/jvm/java-6-sun/jre/lib/javaws.jar\n",
         "names \"/usr/lib/jvm/java-6-sun/jre/lib/javaws.jar\", which does not exist; java skips it"},
        {"Add-Exports: java.base/sun.nio.ch jdk.deploy/com.sun.deploy.config\n",
         "lacks, which java -jar ignores, and so does the bundle: --add-exports=jdk.deploy/com.sun.deploy.config"},
        {"Add-Opens: java.base/java.lang java.base/java.util java.desktop/com.apple.eawt\n",
         "lacks, which java -jar ignores, and so does the bundle: --add-opens=java.desktop/com.apple.eawt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.manifest);
        fs::copy_file(Artefacts::fixture_main_jar(), app_ / "main.jar", fs::copy_options::overwrite_existing);
        write_text(dir_.path() / "update.mf", c.manifest);
        const auto updated = run_process({(Artefacts::java_home() / "bin" / "jar").string(), "--update", "--file",
                                          (app_ / "main.jar").string(), "--manifest",
                                          (dir_.path() / "update.mf").string()});
        ASSERT_EQ(updated.exit_status, 0) << updated.err;
        const auto packed = run_process(pack({"bundle", "--name", "Fixture", "--out", out_.string(), "--main-jar",
                                              (app_ / "main.jar").string(), "--console", "--force"}));
        ASSERT_EQ(packed.exit_status, 0) << packed.err;
        EXPECT_EQ(packed.err.rfind("kestrova-pack: warning: ", 0), 0u) << packed.err;
        EXPECT_EQ(std::count(packed.err.begin(), packed.err.end(), '\n'), 1) << packed.err;
        EXPECT_NE(packed.err.find(c.warned), std::string::npos) << packed.err;
        const auto r = launch(out_ / "Fixture.app" / "Contents" / "MacOS" / "Fixture");
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(value_of(r.out, "helper"), "hello from the Class-Path");
    }
}

// Debian's JARs name their libraries by absolute path, and those name theirs: the bundle carries
// them all, in the order java meets them, and runs where they are not.
TEST_F(MainJarBundle, WhatAbsoluteClassPathEntriesNameTravelsInOrder) {
    const fs::path system = dir_.path() / "system";
    fs::create_directories(system);
    fs::copy_file(Artefacts::probe_jar(), system / "probe.jar");
    fs::rename(jar_with_manifest("chain.jar", "Class-Path: " + (system / "probe.jar").string() + "\n"),
               system / "chain.jar");
    const fs::path start = jar_with_manifest("start.jar", "Main-Class: probe.Probe\nClass-Path: file://" +
                                                              (system / "chain.jar").string() + " lib/helper.jar\n");
    const auto packed = run_process(
        pack({"bundle", "--name", "Start", "--out", out_.string(), "--main-jar", start.string(), "--console"}));
    ASSERT_EQ(packed.exit_status, 0) << packed.err;
    EXPECT_EQ(packed.err,
              "kestrova-pack: note: the bundle carries copies of what Class-Path entries name by "
              "absolute path, on its class path in their order: " +
                  (system / "chain.jar").string() + ", " + (system / "probe.jar").string() + "\n");
    fs::remove_all(system);
    const auto r = launch(out_ / "Start.app" / "Contents" / "MacOS" / "Start");
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const std::string resources = fs::canonical(out_ / "Start.app" / "Contents" / "Resources").string();
    EXPECT_EQ(value_of(r.out, "java.class.path"), resources + "/kestrova-support.jar:" + resources + "/start.jar:" +
                                                      resources + "/chain.jar:" + resources + "/probe.jar");
    EXPECT_TRUE(fs::is_regular_file(resources + "/lib/helper.jar")) << "the relative entry beside it, as before";
}

// A module path outside the bundle (JavaFX in /usr/share/openjfx) travels with it: the bundle starts
// where that directory is gone, which it cannot unless it carries the module.
TEST(ModulePath, EntriesOutsideTheBundleTravelWithIt) {
    TempDir dir;
    const fs::path source = dir.path() / "src" / "outside";
    write_text(source / "module-info.java", "module outside { }\n");
    const fs::path bin = Artefacts::java_home() / "bin";
    auto r = run_process(
        {(bin / "javac").string(), "-d", (dir.path() / "classes").string(), (source / "module-info.java").string()});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const fs::path mods = dir.path() / "system" / "mods";
    fs::create_directories(mods);
    r = run_process({(bin / "jar").string(), "--create", "--file", (mods / "outside.jar").string(), "-C",
                     (dir.path() / "classes").string(), "."});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const fs::path out = dir.path() / "dist";
    const auto packed = run_process(
        pack({"bundle", "--name", "Probe", "--out", out.string(), "--main-class", "probe.Probe", "--jar",
              Artefacts::probe_jar().string(), "--console", "--jvm-option=--module-path=" + mods.string(),
              "--jvm-option=--add-modules=outside"}));
    ASSERT_EQ(packed.exit_status, 0) << packed.err;
    EXPECT_EQ(packed.err,
              "kestrova-pack: note: the bundle carries copies of the module path entries outside it, "
              "named in the JVM options by their place in it: " +
                  mods.string() + " (as &&/module-path/mods)\n");
    fs::remove_all(dir.path() / "system");
    r = launch(out / "Probe.app" / "Contents" / "MacOS" / "Probe");
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(value_of(r.out, "main.returned"), "true") << r.out;
}

// A native library that an absolute -Djava.library.path holds and the JAR loads by name travels
// with the bundle: it loads where that directory is gone.
TEST(NativeLibraries, WhatTheJarLoadsFromTheLibraryPathTravelsWithTheBundle) {
    TempDir dir;
    const fs::path jni = dir.path() / "system" / "jni";
    fs::create_directories(jni);
    fs::copy_file(KESTROVA_TEST_NATIVE_PROBE_LIBRARY, jni / "libkestrovanativeprobe.so");
    write_text(jni / "libunrelated.so", "not loaded by the JAR");
    const fs::path out = dir.path() / "dist";
    const auto packed = run_process(
        pack({"bundle", "--name", "Native", "--out", out.string(), "--main-class", "nativeprobe.NativeProbe", "--jar",
              KESTROVA_TEST_NATIVE_PROBE_JAR, "--console", "--jvm-option=-Djava.library.path=" + jni.string()}));
    ASSERT_EQ(packed.exit_status, 0) << packed.err;
    EXPECT_NE(packed.err.find("&&/native, where -Djava.library.path now points: " +
                              (jni / "libkestrovanativeprobe.so").string()),
              std::string::npos)
        << packed.err;
    fs::remove_all(dir.path() / "system");
    const auto r = launch(out / "Native.app" / "Contents" / "MacOS" / "Native");
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(value_of(r.out, "native.answer"), "42") << r.err;
    EXPECT_FALSE(fs::exists(out / "Native.app" / "Contents" / "Resources" / "native" / "libunrelated.so"));
}

TEST(InputDirectory, TakesEveryJarInNameOrderAndSkipsBrokenLinksWithAWarning) {
    TempDir dir;
    const fs::path input = dir.path() / "input";
    fs::create_directories(input);
    fs::copy_file(Artefacts::probe_jar(), input / "z-probe.jar");
    fs::copy_file(Artefacts::fixture_helper_jar(), input / "a-helper.jar");
    fs::create_symlink(dir.path() / "nowhere.jar", input / "m-broken.jar");
    write_text(input / "notes.txt", "not a JAR");
    std::vector<std::string> argv = pack({"bundle", "--name", "Probe", "--out", (dir.path() / "dist").string(),
                                          "--main-class", "probe.Probe", "--input", input.string()});
    const auto packed = run_process(argv);
    ASSERT_EQ(packed.exit_status, 0) << packed.err;
    EXPECT_EQ(packed.err.rfind("kestrova-pack: warning: skipping", 0), 0u) << packed.err;
    EXPECT_NE(packed.err.find("m-broken.jar"), std::string::npos) << packed.err;
    EXPECT_EQ(std::count(packed.err.begin(), packed.err.end(), '\n'), 1) << packed.err;

    const auto r = launch(dir.path() / "dist" / "Probe.app" / "Contents" / "MacOS" / "Probe");
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const std::string resources = fs::canonical(dir.path() / "dist" / "Probe.app" / "Contents" / "Resources").string();
    EXPECT_EQ(value_of(r.out, "java.class.path"),
              resources + "/kestrova-support.jar:" + resources + "/a-helper.jar:" + resources + "/z-probe.jar");
}

}  // namespace
}  // namespace kestrova::testing
