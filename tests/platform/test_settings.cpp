#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <future>
#include <filesystem>
#include <map>
#include <plist/plist.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>
#include <vector>

#include "platform/folders.h"
#include "platform/settings.h"
#include "tests/support/temp_home.h"

namespace fs = std::filesystem;

namespace {

const std::string kSection = settings::kProductSection;

// An XML property list of one dictionary; values are given as XML elements.
std::string plistText(const std::map<std::string, std::string>& elements)
{
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n<dict>\n";
    for (const auto& [key, element] : elements)
        xml += "  <key>" + key + "</key>" + element + "\n";
    return xml + "</dict>\n</plist>\n";
}

std::string str(const std::string& text) { return "<string>" + text + "</string>"; }

// Every entry of a property-list file as text ("<type>" for non-strings);
// nullopt-like empty map with "!" key when the file is not a dictionary.
std::map<std::string, std::string> entriesOf(const std::string& path)
{
    const std::string bytes = velk_test::readFile(path);
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), uint32_t(bytes.size()), &root);
    std::map<std::string, std::string> out;
    if (!root || plist_get_node_type(root) != PLIST_DICT) {
        if (root)
            plist_free(root);
        return {{"!", "not a dictionary"}};
    }
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(root, &it);
    for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(root, it, &key, &value);
        if (!key)
            break;
        if (plist_get_node_type(value) == PLIST_STRING) {
            char* s = nullptr;
            plist_get_string_val(value, &s);
            out[key] = s;
            free(s);
        } else {
            out[key] = "<type " + std::to_string(plist_get_node_type(value)) + ">";
        }
        free(key);
    }
    free(it);
    plist_free(root);
    return out;
}

bool xmllintAccepts(const std::string& path)
{
    const std::string command = "xmllint --noout '" + path + "' 2>/dev/null";
    return std::system(command.c_str()) == 0;
}

class Settings : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test its own home, also when the whole program runs in one process.
        velk_test::isolateHome(velk_test::makeTempDir("home"));
        file = folders::settingsFile();
    }
    void writeSettings(const std::map<std::string, std::string>& elements)
    {
        ASSERT_TRUE(folders::ensurePrivateFolder(folders::settingsFolder()));
        velk_test::writeFile(file, plistText(elements));
    }
    std::string file;
};

}  // namespace

TEST_F(Settings, IntegerReadsTable)
{
    struct Case {
        std::string stored;
        int expected;
    };
    const Case cases[] = {
        {"", 42},          {"12ab", 12},          {" -7", -7},        {"abc", 42},
        {"+5", 5},         {"99999999999", 42},   {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},         {"2147483648", 42}, {"\t 8", 8},
        {"-", 42},         {"0x10", 0},
    };
    for (const Case& tc : cases) {
        writeSettings({{kSection + "_count", str(tc.stored)}});
        EXPECT_EQ(getFromRegInt(kSection, "count", 42), tc.expected) << '"' << tc.stored << '"';
        EXPECT_EQ(entriesOf(file)[kSection + "_count"], tc.stored) << "stored text changed";
    }

    const Case scaleCases[] = {{"3", 5}, {"1000", 400}, {"", 100}, {"250", 250}, {"abc", 100}, {"-99999999999", 100}};
    for (const Case& tc : scaleCases) {
        writeSettings({{kSection + "_scaleFactor", str(tc.stored)}});
        EXPECT_EQ(getFromRegInt(kSection, "scaleFactor", settings::kScaleFactorDefault,
                                settings::kScaleFactorMin, settings::kScaleFactorMax),
                  tc.expected)
            << '"' << tc.stored << '"';
    }
}

TEST_F(Settings, FirstReadStoresDefault)
{
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(getFromReg(kSection, "faceSize", "1"), "1");
    EXPECT_EQ(getFromRegInt("AILayers", "tilessplit", 0), 0);
    EXPECT_EQ(getFromReg(kSection, "WIN_MAX", ""), "");
    const auto entries = entriesOf(file);
    EXPECT_EQ(entries, (std::map<std::string, std::string>{
                           {kSection + "_faceSize", "1"},
                           {"AILayers_tilessplit", "0"},
                           {kSection + "_WIN_MAX", ""},
                       }));
    EXPECT_TRUE(xmllintAccepts(file));
    // The stored value wins over a later, different default.
    EXPECT_EQ(getFromReg(kSection, "faceSize", "0"), "1");

    struct stat st {};
    ASSERT_EQ(::stat(folders::settingsFolder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Settings, SectionsAreCaseSensitive)
{
    setToReg("AILayers", "logging", "1");
    EXPECT_EQ(getFromReg("AIlayers", "logging", "0"), "0");
    EXPECT_EQ(getFromReg("AILayers", "logging", "0"), "1");
}

TEST_F(Settings, SetToRegCreatesOrKeepsOtherEntries)
{
    setToReg(kSection, "resolution", "2");
    EXPECT_EQ(entriesOf(file), (std::map<std::string, std::string>{{kSection + "_resolution", "2"}}));

    writeSettings({{"a_one", str("1")}, {"b_number", "<integer>9</integer>"},
                   {"c_data", "<data>AAEC</data>"}, {kSection + "_resolution", str("2")}});
    setToReg(kSection, "resolution", "-1");
    setToReg("AILayers", "Device", "pthread-cpu <&> \"quoted\"");
    const auto entries = entriesOf(file);
    EXPECT_EQ(entries, (std::map<std::string, std::string>{
                           {"a_one", "1"},
                           {"b_number", "<type " + std::to_string(PLIST_UINT) + ">"},
                           {"c_data", "<type " + std::to_string(PLIST_DATA) + ">"},
                           {kSection + "_resolution", "-1"},
                           {"AILayers_Device", "pthread-cpu <&> \"quoted\""},
                       }));
    EXPECT_TRUE(xmllintAccepts(file));
    // Written aside and moved over: nothing else is left in the folder.
    size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(folders::settingsFolder()))
        ++files;
    EXPECT_EQ(files, 1u);
}

// A process killed while it rewrote the file leaves its temporary copy
// beside it; the next rewrite clears such copies and nothing else.
TEST_F(Settings, RewriteRemovesTemporaryCopiesAKilledRewriteLeft)
{
    writeSettings({{kSection + "_kept", str("1")}});
    const std::string folder = folders::settingsFolder();
    const struct {
        std::string name;
        bool removed;
    } cases[] = {
        {".Morvalinde.plist.rewrite.a1B2c3", true},  {".Morvalinde.plist.rewrite.ZZZZZZ", true},
        {".Morvalinde.plist.rewrite.abc", false},    {".Morvalinde.plist.rewrite.a1B2c3d", false},
        {".Morvalinde.plist.rewrite.a1-2c3", false}, {"Morvalinde.plist.backup", false},
        {".other.plist.rewrite.a1B2c3", false},
    };
    for (const auto& c : cases)
        velk_test::writeFile(folder + "/" + c.name, "partial");
    ASSERT_EQ(::mkdir((folder + "/.Morvalinde.plist.rewrite.folder").c_str(), 0700), 0);

    setToReg(kSection, "written", "2");
    for (const auto& c : cases)
        EXPECT_EQ(fs::exists(folder + "/" + c.name), !c.removed) << c.name;
    EXPECT_TRUE(fs::is_directory(folder + "/.Morvalinde.plist.rewrite.folder"));
    EXPECT_EQ(entriesOf(file), (std::map<std::string, std::string>{{kSection + "_kept", "1"},
                                                                    {kSection + "_written", "2"}}));
}

// What a kill during a rewrite leaves in the folder is gone after the next
// store, and the file holds every entry.
TEST_F(Settings, KillDuringARewriteLeavesNoStrayFileAfterTheNextStore)
{
    writeSettings({{kSection + "_kept", str("1")}});
    const std::string folder = folders::settingsFolder();
    auto strays = [&] {
        size_t n = 0;
        for (const auto& entry : fs::directory_iterator(folder))
            n += entry.path().filename() != "Morvalinde.plist";
        return n;
    };
    bool leftOne = false;
    for (int attempt = 0; attempt < 50 && !leftOne; ++attempt) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int i = 0;; ++i)
                setToReg(kSection, "big", std::string(size_t(4) << 20, char('a' + i % 26)));
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (strays() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        leftOne = strays() > 0;
    }
    ASSERT_TRUE(leftOne) << "no kill came during a rewrite";
    setToReg(kSection, "after", "3");
    EXPECT_EQ(strays(), 0u);
    EXPECT_EQ(entriesOf(file).count(kSection + "_kept"), 1u);
    EXPECT_EQ(entriesOf(file).at(kSection + "_after"), "3");
}

TEST_F(Settings, NonStringValuesReadAsTextOrAbsent)
{
    writeSettings({{"s_int", "<integer>42</integer>"}, {"s_neg", "<integer>-3</integer>"},
                   {"s_yes", "<true/>"}, {"s_no", "<false/>"},
                   {"s_real", "<real>1.5</real>"}, {"s_list", "<array><string>x</string></array>"}});
    EXPECT_EQ(getFromReg("s", "int", "0"), "42");
    EXPECT_EQ(getFromRegInt("s", "neg", 0), -3);
    EXPECT_EQ(getFromReg("s", "yes", "x"), "1");
    EXPECT_EQ(getFromReg("s", "no", "x"), "0");
    EXPECT_EQ(getFromReg("s", "real", "d"), "d");
    EXPECT_EQ(getFromRegInt("s", "list", 6), 6);
    // The values read as absent are the user's: the defaults are not stored over them.
    const auto entries = entriesOf(file);
    EXPECT_EQ(entries.at("s_real"), "<type " + std::to_string(PLIST_REAL) + ">");
    EXPECT_EQ(entries.at("s_list"), "<type " + std::to_string(PLIST_ARRAY) + ">");
}

TEST_F(Settings, CorruptFileIsLeftUntouched)
{
    const std::string contents[] = {
        "this is not a property list",
        "",
        plistText({}).substr(0, 60),                                            // cut short
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>",  // not a dictionary
    };
    for (const std::string& bytes : contents) {
        ASSERT_TRUE(folders::ensurePrivateFolder(folders::settingsFolder()));
        velk_test::writeFile(file, bytes);
        EXPECT_EQ(getFromReg(kSection, "faceSize", "1"), "1");
        EXPECT_EQ(getFromRegInt(kSection, "modelrevision", 1), 1);
        setToReg(kSection, "resolution", "3");
        EXPECT_EQ(velk_test::readFile(file), bytes);
    }
}

TEST_F(Settings, FolderOpenToTheGroupOrLinkedIsUsedAndALinkedFileStaysALink)
{
    // A umask of 002 makes the folder group-writable; settings must not be lost.
    const std::string folder = folders::settingsFolder();
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0775);
    setToReg(kSection, "grouped", "1");
    EXPECT_EQ(getFromReg(kSection, "grouped", "default"), "1");

    // A settings file kept elsewhere and linked in: the link stays and its target is written.
    const std::string elsewhere = velk_test::makeTempDir("dotfiles") + "/Morvalinde.plist";
    fs::rename(file, elsewhere);
    fs::create_symlink(elsewhere, file);
    setToReg(kSection, "linked", "2");
    EXPECT_TRUE(fs::is_symlink(file));
    EXPECT_EQ(entriesOf(elsewhere)[kSection + "_linked"], "2");
    EXPECT_EQ(entriesOf(elsewhere)[kSection + "_grouped"], "1");

    // A folder others may write is still refused, also when a file or a link
    // to one is already there (another user may have put it there).
    fs::remove(file);
    ::chmod(folder.c_str(), 0777);
    setToReg(kSection, "open", "3");
    EXPECT_FALSE(fs::exists(file));
    const std::string before = velk_test::readFile(elsewhere);
    fs::create_symlink(elsewhere, file);
    setToReg(kSection, "open", "3");
    EXPECT_EQ(getFromReg(kSection, "planted", "4"), "4");
    EXPECT_EQ(velk_test::readFile(elsewhere), before);
    fs::remove(file);
    velk_test::writeFile(file, before);
    setToReg(kSection, "open", "3");
    EXPECT_EQ(velk_test::readFile(file), before);
}

// A settings file linked to one not made yet (a dotfiles link set up before
// the first run): the first store makes the target and the link stays. A
// target in a folder that is not there gets nothing, and the link stays too.
TEST_F(Settings, LinkToAFileNotMadeYetGetsItsTargetWritten)
{
    ASSERT_TRUE(folders::ensurePrivateFolder(folders::settingsFolder()));
    const std::string dotfiles = velk_test::makeTempDir("dotfiles");
    const std::string relativeToFolder = fs::relative(dotfiles, folders::settingsFolder()).string();
    struct Case {
        std::string target, written;  // written: where the entry lands; empty for nowhere
    };
    const Case cases[] = {
        {dotfiles + "/absolute.plist", dotfiles + "/absolute.plist"},
        {relativeToFolder + "/relative.plist", dotfiles + "/relative.plist"},
        {dotfiles + "/missing/folder.plist", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        fs::remove(file);
        fs::create_symlink(c.target, file);
        setToReg(kSection, "linked", "5");
        EXPECT_TRUE(fs::is_symlink(file));
        EXPECT_EQ(fs::read_symlink(file), c.target);
        if (!c.written.empty()) {
            EXPECT_EQ(entriesOf(c.written)[kSection + "_linked"], "5");
        }
        EXPECT_EQ(getFromReg(kSection, "linked", "default"), c.written.empty() ? "default" : "5");
    }
}

namespace {

// A binary property list {key: "0", "k": A1} whose arrays A1 .. An each hold
// `fanout` references to the next one, An to one string: libplist builds
// fanout^levels nodes from it.
std::string nestedBinaryList(const std::string& key, int levels, int fanout)
{
    const auto ref = [](size_t object) { return std::string{char(object >> 8), char(object & 0xFF)}; };
    const auto bigEndian = [](uint64_t value, int bytes) {
        std::string out;
        for (int i = bytes - 1; i >= 0; --i)
            out += char((value >> (8 * i)) & 0xFF);
        return out;
    };
    // 0: the dictionary; 1, 2: its keys; 3: "0"; 4 .. 3 + levels: the arrays; then the string.
    std::vector<std::string> objects = {"\xD2" + ref(1) + ref(2) + ref(3) + ref(4),
                                        "\x5F\x10" + std::string(1, char(key.size())) + key, "\x51k", "\x51\x30"};
    for (int level = 0; level < levels; ++level) {
        std::string array(1, char(0xA0 | fanout));
        for (int i = 0; i < fanout; ++i)
            array += ref(5 + level);
        objects.push_back(array);
    }
    objects.push_back("\x51x");
    std::string bytes = "bplist00";
    std::string table;
    for (const std::string& object : objects) {
        table += bigEndian(bytes.size(), 4);
        bytes += object;
    }
    const size_t tableOffset = bytes.size();
    return bytes + table + std::string(6, '\0') + "\x04\x02" + bigEndian(objects.size(), 8) + bigEndian(0, 8) +
           bigEndian(tableOffset, 8);
}

// An XML property list {key: "0", "k": [[ ... ]]} with arrays nested `depth` deep.
std::string nestedXmlList(const std::string& key, int depth)
{
    std::string arrays;
    for (int i = 0; i < depth; ++i)
        arrays += "<array>";
    for (int i = 0; i < depth; ++i)
        arrays += "</array>";
    return plistText({{key, str("0")}, {"k", arrays}});
}

}  // namespace

// Lists whose parse would never end (a binary list of some 200 bytes that
// stands for 10^12 nodes) or would run the stack out (arrays nested 200000
// deep) are refused as a damaged file is, in the settings file and in the
// host's old defaults: the reads answer the default at once and the file is
// left as it is. Lists of the same shapes within the limits are read. Each
// read runs in a child, which a hang or a crash cannot take the tests with.
TEST_F(Settings, ListsWhoseParseWouldRunAwayAreRefused)
{
    struct Case {
        const char* name;
        std::string (*make)(const std::string& key);
        const char* faceSize;  // what the read gives
    };
    const Case cases[] = {
        {"binary, 2^3 nodes", [](const std::string& key) { return nestedBinaryList(key, 3, 2); }, "0"},
        {"binary, 10^12 nodes", [](const std::string& key) { return nestedBinaryList(key, 12, 10); }, "1"},
        {"xml, 60 deep", [](const std::string& key) { return nestedXmlList(key, 60); }, "0"},
        {"xml, 200000 deep", [](const std::string& key) { return nestedXmlList(key, 200000); }, "1"},
    };
    ASSERT_TRUE(folders::ensurePrivateFolder(folders::settingsFolder()));
    for (const Case& c : cases) {
        for (const bool old : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (old ? ", old defaults" : ", settings file"));
            fs::remove(file);
            fs::remove(folders::hostDefaultsFile());
            const std::string path = old ? folders::hostDefaultsFile() : file;
            const std::string bytes = c.make(old ? kSection + "faceSize" : kSection + "_faceSize");
            velk_test::writeFile(path, bytes);
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                ::alarm(20);
                ::_exit(getFromReg(kSection, "faceSize", "1") == c.faceSize ? 0 : 1);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status)) : "wrong value");
            if (std::string(c.faceSize) == "1") {
                EXPECT_EQ(velk_test::readFile(path), bytes);
            }
        }
    }
}

class SettingsMigration : public Settings {
protected:
    void writeOld(const std::map<std::string, std::string>& elements)
    {
        velk_test::writeFile(folders::hostDefaultsFile(), plistText(elements));
    }
    std::map<std::string, std::string> oldEntries() { return entriesOf(folders::hostDefaultsFile()); }
};

TEST_F(SettingsMigration, OldValueMovesIntoTheFile)
{
    writeOld({{kSection + "modelrevision", str("7")}, {"other", str("kept")}});
    EXPECT_EQ(getFromRegInt(kSection, "modelrevision", 1), 7);
    EXPECT_EQ(entriesOf(file)[kSection + "_modelrevision"], "7");
    EXPECT_EQ(oldEntries(), (std::map<std::string, std::string>{{"other", "kept"}}));
    EXPECT_EQ(getFromReg(kSection, "modelrevision", "1"), "7");
}

TEST_F(SettingsMigration, FileWinsAndOldEntryGoes)
{
    writeSettings({{kSection + "_modelrevision", str("5")}});
    writeOld({{kSection + "modelrevision", str("7")}});
    EXPECT_EQ(getFromReg(kSection, "modelrevision", "1"), "5");
    EXPECT_TRUE(oldEntries().empty());
}

TEST_F(SettingsMigration, OldIntegerValueMigratesAsText)
{
    writeOld({{"AILayerslogging", "<integer>1</integer>"}});
    EXPECT_EQ(getFromReg("AILayers", "logging", "0"), "1");
    EXPECT_EQ(entriesOf(file)["AILayers_logging"], "1");
}

TEST_F(SettingsMigration, FailedStoreKeepsOldEntry)
{
    writeOld({{kSection + "scaleFactor", str("150")}});
    // The settings folder cannot be made: a plain file stands in its place.
    velk_test::writeFile(folders::settingsFolder(), "in the way");
    EXPECT_EQ(getFromRegInt(kSection, "scaleFactor", 100, 5, 400), 150);
    EXPECT_EQ(oldEntries()[kSection + "scaleFactor"], "150");

    // Once the file can be written the value arrives and the old entry goes.
    fs::remove(folders::settingsFolder());
    EXPECT_EQ(getFromRegInt(kSection, "scaleFactor", 100, 5, 400), 150);
    EXPECT_EQ(entriesOf(file)[kSection + "_scaleFactor"], "150");
    EXPECT_TRUE(oldEntries().empty());
}

TEST_F(SettingsMigration, CorruptSettingsFileKeepsOldEntry)
{
    writeOld({{kSection + "faceSize", str("0")}});
    ASSERT_TRUE(folders::ensurePrivateFolder(folders::settingsFolder()));
    velk_test::writeFile(file, "garbage");
    EXPECT_EQ(getFromReg(kSection, "faceSize", "1"), "0");
    EXPECT_EQ(oldEntries()[kSection + "faceSize"], "0");
    EXPECT_EQ(velk_test::readFile(file), "garbage");
}

TEST_F(Settings, ConcurrentWritersLoseNothing)
{
    const int threads = 8, perThread = 50;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t] {
            for (int i = 0; i < perThread; ++i) {
                const std::string key = "k" + std::to_string(t) + "_" + std::to_string(i);
                setToReg("threads", key, std::to_string(i));
            }
        });
    }
    for (std::thread& w : workers)
        w.join();
    const auto entries = entriesOf(file);
    EXPECT_EQ(entries.size(), size_t(threads * perThread));
    EXPECT_EQ(entries.at("threads_k7_49"), "49");
    EXPECT_TRUE(xmllintAccepts(file));
}

// Several hosts, or several runs of the command, share the file: no process
// may drop the entries another one wrote meanwhile.
TEST_F(Settings, WritersInSeveralProcessesLoseNothing)
{
    const int processes = 3, perProcess = 100;
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int i = 0; i < perProcess; ++i) {
                setToReg("processes", "p" + std::to_string(p) + "_" + std::to_string(i), std::to_string(i));
                addOneToRegInt("counted", "runs");
            }
            ::_exit(0);
        }
        children.push_back(child);
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto entries = entriesOf(file);
    EXPECT_EQ(entries["counted_runs"], std::to_string(processes * perProcess));  // every count added up
    entries.erase("counted_runs");
    EXPECT_EQ(entries.size(), size_t(processes * perProcess));
    for (int p = 0; p < processes; ++p)
        EXPECT_EQ(entries.count("processes_p" + std::to_string(p) + "_" + std::to_string(perProcess - 1)), 1u);
}

// What is not a regular file at the settings path (a FIFO here) neither holds
// the read, and the settings lock with it, for ever, nor is replaced by a write.
TEST_F(Settings, AFifoAtTheSettingsPathIsNeitherWaitedForNorReplaced)
{
    ASSERT_TRUE(folders::ensurePrivateFolder(folders::settingsFolder()));
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    auto reading = std::async(std::launch::async, [] {
        const std::string value = getFromReg(kSection, "WIN_MAX", "d");
        setToReg(kSection, "resolution", "2");
        return value;
    });
    if (reading.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "the read waits on the FIFO";
        ::close(::open(file.c_str(), O_WRONLY | O_NONBLOCK));  // lets it go
    }
    EXPECT_EQ(reading.get(), "d");
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// Another process that holds the settings lock past the time-out: the
// operation says so and goes on, reading without storing.
TEST_F(Settings, AStuckLockTimesOutAndSaysSo)
{
    writeSettings({{kSection + "_faceSize", str("0")}});
    const int held = ::open(folders::settingsFolder().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    settings::setLockTimeout(std::chrono::milliseconds(200));
    testing::internal::CaptureStderr();
    const std::string stored = getFromReg(kSection, "faceSize", "1");
    setToReg(kSection, "resolution", "2");
    const std::string said = testing::internal::GetCapturedStderr();
    settings::setLockTimeout(std::chrono::milliseconds(10000));
    ::close(held);
    EXPECT_EQ(stored, "0");
    EXPECT_NE(said.find("stayed locked by another process"), std::string::npos) << said;
    EXPECT_EQ(entriesOf(file).count(kSection + "_resolution"), 0u);
    // Once the lock is free, stores go on.
    setToReg(kSection, "resolution", "2");
    EXPECT_EQ(entriesOf(file).at(kSection + "_resolution"), "2");
}
