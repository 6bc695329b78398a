/*
 * Tests a registry of hives kept under a root directory. Keys are named by backslash paths
 * relative to a base key; names match without regard to case but keep the case first used. Keys
 * hold typed values and may be volatile: reboot drops volatile keys, while lasting keys and values
 * remain. A KeyRef carries an id, so a handle to a deleted key keeps failing even after a key of
 * the same name is made. Two Registry objects on one root see each other's changes, and a Registry
 * constructed with no root holds everything in memory and writes no file.
 */
#include "platform/registry/registry.h"

#include "temp_root.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <map>

namespace {

using namespace reg;

struct RegistryTest : ::testing::Test {
    TempRoot root;
    Registry r{root.path};
    // The hive roots are fetched once per test and serve as bases for every path.
    KeyRef hklm = r.hiveRoot(Hive::LocalMachine);
    KeyRef hkcu = r.hiveRoot(Hive::CurrentUser);

    // Creates or opens the key, recording a failure without stopping the test, which then goes on
    // with the default KeyRef.
    KeyRef make(const KeyRef& base, std::u16string_view path, bool isVolatile = false)
    {
        KeyRef k;
        EXPECT_EQ(r.create(base, path, isVolatile, k), Error::Ok);
        return k;
    }
    void setDword(const KeyRef& k, std::u16string_view name, uint32_t v)
    {
        // Stores v as a 4-byte Dword; an ASSERT here ends only this helper, not the test.
        ASSERT_EQ(r.setValue(k, name, ValueType::Dword, &v, 4), Error::Ok);
    }
};

TEST_F(RegistryTest, NamesMatchWithoutCaseAndKeepTheirCase)
{
    bool created = false;
    KeyRef uac2;
    // created reports whether the key was new.
    ASSERT_EQ(r.create(hkcu, u"Software\\Orvo\\UAC2", false, uac2, &created), Error::Ok);
    EXPECT_TRUE(created);
    EXPECT_EQ(uac2.path, u"Software\\Orvo\\UAC2");

    KeyRef again;
    // A different case finds the same key, so nothing is created and the id matches.
    ASSERT_EQ(r.create(hkcu, u"SOFTWARE\\orvo\\uac2", false, again, &created), Error::Ok);
    EXPECT_FALSE(created);
    EXPECT_EQ(again.path, u"Software\\Orvo\\UAC2"); // the case it was made with
    EXPECT_EQ(again.id, uac2.id);

    KeyRef opened;
    ASSERT_EQ(r.open(hkcu, u"software\\ORVO", opened), Error::Ok);
    std::vector<std::u16string> subs;
    ASSERT_EQ(r.subkeys(opened, subs), Error::Ok);
    // Only the last path component is listed, in its stored case.
    EXPECT_EQ(subs, std::vector<std::u16string>{u"UAC2"});

    setDword(uac2, u"BufferSizeMillisecs", 8);
    Value v;
    ASSERT_EQ(r.queryValue(again, u"buffersizemillisecs", v), Error::Ok);
    // The stored name keeps the case of its first write.
    EXPECT_EQ(v.name, u"BufferSizeMillisecs");
    setDword(uac2, u"BUFFERSIZEMILLISECS", 12); // the same value
    std::vector<Value> all;
    ASSERT_EQ(r.values(uac2, all), Error::Ok);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].name, u"BufferSizeMillisecs");
    // The second write replaced the single value; 12 is stored as the bytes 12, 0, 0, 0.
    EXPECT_EQ(all[0].data, (std::vector<uint8_t>{12, 0, 0, 0}));

    EXPECT_EQ(r.open(hkcu, u"Software\\Nobody", opened), Error::NotFound);
    EXPECT_EQ(r.queryValue(uac2, u"Missing", v), Error::NotFound);
}

TEST_F(RegistryTest, SubkeysSortWithoutCaseValuesKeepWriteOrder)
{
    KeyRef base = make(hkcu, u"Software\\Orvo\\UAC2");
    for (auto name : {u"global", u"0000012345B", u"Zeta", u"0000012345A", u"Alpha"})
        make(base, name);
    std::vector<std::u16string> subs;
    ASSERT_EQ(r.subkeys(base, subs), Error::Ok);
    // Case-insensitive order puts global before Zeta; plain code-unit order would put Zeta first,
    // since 'Z' is below 'g'.
    EXPECT_EQ(subs, (std::vector<std::u16string>{u"0000012345A", u"0000012345B", u"Alpha", u"global", u"Zeta"}));

    KeyRef asio = make(hklm, u"Software\\ASIO\\QX1600");
    const std::u16string names[] = {u"CLSID", u"Description", u"SerialNumber", u"VID", u"PID", u"KernelInterface"};
    for (const auto& n : names)
        setDword(asio, n, 1);
    // Description stays second even though it was written last.
    setDword(asio, u"Description", 2); // rewriting keeps the place
    std::vector<Value> all;
    ASSERT_EQ(r.values(asio, all), Error::Ok);
    ASSERT_EQ(all.size(), 6u);
    for (size_t i = 0; i < 6; ++i)
        EXPECT_EQ(all[i].name, names[i]);
}

TEST_F(RegistryTest, DeleteFailsWhileSubkeysExist)
{
    KeyRef asio = make(hklm, u"Software\\ASIO");
    KeyRef dev = make(asio, u"QX1600");
    // A key that still has subkeys cannot be deleted, whether it is named from the hive root or as
    // the empty path from the key itself.
    EXPECT_EQ(r.deleteKey(hklm, u"Software\\ASIO"), Error::HasSubkeys);
    EXPECT_EQ(r.deleteKey(asio, u""), Error::HasSubkeys);
    EXPECT_EQ(r.deleteKey(asio, u"Nothing"), Error::NotFound);
    // Once its only subkey is gone, the key can be deleted through its own handle with the empty
    // path; the subkey was found without regard to case.
    EXPECT_EQ(r.deleteKey(asio, u"qx1600"), Error::Ok);
    EXPECT_EQ(r.deleteKey(asio, u""), Error::Ok);
    KeyRef opened;
    EXPECT_EQ(r.open(hklm, u"Software\\ASIO", opened), Error::NotFound);
    // A hive root itself cannot be deleted.
    EXPECT_EQ(r.deleteKey(hklm, u""), Error::InvalidName);
}

TEST_F(RegistryTest, OpenedKeyNoticesItsDeletion)
{
    KeyRef dev = make(hklm, u"Software\\ASIO\\QX1600");
    ASSERT_EQ(r.deleteKey(hklm, u"Software\\ASIO\\QX1600"), Error::Ok);
    Value v;
    uint32_t one = 1;
    // Writes through a handle to a deleted key fail with KeyDeleted.
    EXPECT_EQ(r.setValue(dev, u"VID", ValueType::Dword, &one, 4), Error::KeyDeleted);
    // A new key of the same name is another key.
    make(hklm, u"Software\\ASIO\\QX1600");
    // Reads through the old handle, and creating beneath it, still fail after the name is reused.
    EXPECT_EQ(r.queryValue(dev, u"VID", v), Error::KeyDeleted);
    KeyRef sub;
    EXPECT_EQ(r.create(dev, u"Sub", false, sub), Error::KeyDeleted);
}

TEST_F(RegistryTest, VolatileKeysGoAtReboot)
{
    KeyRef classes = make(hklm, u"Software\\Classes\\CLSID");
    KeyRef cls = make(classes, u"{A}", true);
    // A lasting child under a volatile key is refused.
    EXPECT_EQ(r.create(cls, u"InprocServer32", false, cls), Error::ChildMustBeVolatile);
    KeyRef inproc = make(cls, u"InprocServer32", true);
    KeyRef lasting = make(hklm, u"Software\\Orvo\\Control Panel");
    const auto sz = szData(u"c:\\orvo\\panel.exe");
    ASSERT_EQ(r.setValue(lasting, u"ControlPanelPath", ValueType::Sz, sz.data(), sz.size()), Error::Ok);
    // An existing key is opened as it is, whatever kind the call asks for.
    bool isVolatile = true;
    KeyRef reopened = make(hklm, u"Software\\Classes", true);
    ASSERT_EQ(r.isVolatile(reopened, isVolatile), Error::Ok);
    // Software\Classes already existed as a lasting key, so asking for volatile leaves it lasting.
    EXPECT_FALSE(isVolatile);

    ASSERT_EQ(r.reboot(), Error::Ok);
    KeyRef k;
    // {A} is gone after reboot, while its lasting parent is still there.
    EXPECT_EQ(r.open(classes, u"{A}", k), Error::NotFound);
    EXPECT_EQ(r.open(hklm, u"Software\\Classes\\CLSID", k), Error::Ok);
    Value v;
    // A lasting value survives reboot byte for byte, and a handle to a lasting key taken before
    // reboot still works.
    ASSERT_EQ(r.queryValue(lasting, u"ControlPanelPath", v), Error::Ok);
    EXPECT_EQ(v.data, sz);
}

TEST_F(RegistryTest, BadNamesAreRefused)
{
    KeyRef k;
    // An empty component between two backslashes is refused, and so are a leading and a trailing
    // separator.
    EXPECT_EQ(r.create(hklm, u"Software\\\\ASIO", false, k), Error::InvalidName);
    EXPECT_EQ(r.create(hklm, u"\\Software", false, k), Error::InvalidName);
    EXPECT_EQ(r.create(hklm, u"Software\\", false, k), Error::InvalidName);
    // The longest accepted component is 255 characters: 256 fails and 255 succeeds.
    EXPECT_EQ(r.create(hklm, std::u16string(256, u'x'), false, k), Error::InvalidName);
    EXPECT_EQ(r.create(hklm, std::u16string(255, u'x'), false, k), Error::Ok);
}

TEST_F(RegistryTest, AnotherInstanceOnTheSameRootSeesEverything)
{
    KeyRef dev = make(hklm, u"Software\\ASIO\\QX1600 (2)", true);
    const auto sz = szData(u"%SystemRoot%\\System32\\OrvoUac2Asio.dll");
    // The empty name is the key's default value.
    ASSERT_EQ(r.setValue(dev, u"", ValueType::ExpandSz, sz.data(), sz.size()), Error::Ok);
    // A zero-length value with no data is accepted.
    ASSERT_EQ(r.setValue(dev, u"Empty", ValueType::Binary, nullptr, 0), Error::Ok);

    Registry other(root.path);
    KeyRef k;
    // The second instance finds the key under a different case as well.
    ASSERT_EQ(other.open(other.hiveRoot(Hive::LocalMachine), u"software\\asio\\qx1600 (2)", k), Error::Ok);
    bool isVolatile = false;
    ASSERT_EQ(other.isVolatile(k, isVolatile), Error::Ok);
    // The other instance also sees that the key is volatile.
    EXPECT_TRUE(isVolatile);
    Value v;
    ASSERT_EQ(other.queryValue(k, u"", v), Error::Ok);
    EXPECT_EQ(v.type, ValueType::ExpandSz);
    EXPECT_EQ(v.data, sz);
    ASSERT_EQ(other.queryValue(k, u"Empty", v), Error::Ok);
    EXPECT_TRUE(v.data.empty());

    // And changes made there reach the first instance.
    uint32_t ms = 20;
    ASSERT_EQ(other.setValue(k, u"BufferSizeMillisecs", ValueType::Dword, &ms, 4), Error::Ok);
    // The first instance's old handle reads the value the second wrote, 20 stored as 20, 0, 0, 0.
    ASSERT_EQ(r.queryValue(dev, u"BufferSizeMillisecs", v), Error::Ok);
    EXPECT_EQ(v.data, (std::vector<uint8_t>{20, 0, 0, 0}));
}

// Each file under the root with its inode and modification time: a hive
// rewritten is a new file renamed over the old one.
std::map<std::filesystem::path, std::pair<ino_t, int64_t>> hiveFiles(const std::filesystem::path& root)
{
    std::map<std::filesystem::path, std::pair<ino_t, int64_t>> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        struct stat st {};
        // Entries that are not regular files, and files whose stat fails, are left out.
        if (entry.is_regular_file() && ::stat(entry.path().c_str(), &st) == 0)
            files[entry.path()] = {st.st_ino, int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
    }
    return files;
}

TEST_F(RegistryTest, WritingTheValueAlreadyThereLeavesTheHiveFileAlone)
{
    KeyRef k = make(hklm, u"Software\\ASIO\\QX1600");
    setDword(k, u"Rate", 48000);
    const auto before = hiveFiles(root.path);
    // Writing the same Dword 48000 again changes no file's inode or time.
    setDword(k, u"Rate", 48000);
    EXPECT_EQ(hiveFiles(root.path), before);

    // The same bytes as another type, or other bytes, are a change.
    uint32_t same = 48000;
    // The same four bytes under a new type still rewrite the hive, and the new type is stored.
    ASSERT_EQ(r.setValue(k, u"Rate", ValueType::Binary, &same, 4), Error::Ok);
    EXPECT_NE(hiveFiles(root.path), before);
    Value v;
    ASSERT_EQ(r.queryValue(k, u"Rate", v), Error::Ok);
    EXPECT_EQ(v.type, ValueType::Binary);
    setDword(k, u"Rate", 44100);
    ASSERT_EQ(r.queryValue(k, u"Rate", v), Error::Ok);
    // 44100 is 0xAC44, stored low byte first as 0x44, 0xAC, 0, 0.
    EXPECT_EQ(v.data, (std::vector<uint8_t>{0x44, 0xAC, 0, 0}));
}

TEST_F(RegistryTest, HivesAreSeparate)
{
    make(hklm, u"Software\\Orvo");
    KeyRef k;
    // A key made in HKLM is not visible from HKCU.
    EXPECT_EQ(r.open(hkcu, u"Software\\Orvo", k), Error::NotFound);
    // Writing a key puts the HKLM hive file on disk; each hive has its own file name.
    EXPECT_TRUE(std::filesystem::exists(r.hiveFile(Hive::LocalMachine)));
    EXPECT_EQ(r.hiveFile(Hive::CurrentUser).filename(), "HKCU.reg");
}

// A registry in memory keeps the same rules and writes nothing anywhere.
TEST(RegistryInMemoryTest, KeepsWhatIsWrittenUnderTheSameRulesInNoFile)
{
    TempRoot cwd;
    const auto before = std::filesystem::current_path();
    // The working directory is moved so that any relative file an in-memory registry wrote would
    // land in cwd and be detected.
    std::filesystem::current_path(cwd.path); // a relative hive file would land here
    {
        // With no root, this registry keeps everything in memory.
        Registry r;
        const KeyRef hklm = r.hiveRoot(Hive::LocalMachine);
        KeyRef asio, dev, inproc;
        ASSERT_EQ(r.create(hklm, u"Software\\ASIO", false, asio), Error::Ok);
        ASSERT_EQ(r.create(asio, u"QX1600", true, dev), Error::Ok);
        // The rule that a volatile key's children must be volatile still holds, and the refused
        // key is not made.
        EXPECT_EQ(r.create(dev, u"InprocServer32", false, inproc), Error::ChildMustBeVolatile);
        EXPECT_EQ(r.open(dev, u"InprocServer32", inproc), Error::NotFound);
        uint32_t rate = 48000;
        ASSERT_EQ(r.setValue(dev, u"Rate", ValueType::Dword, &rate, 4), Error::Ok);
        Value v;
        // A value belongs to its key, not to the key's parent.
        EXPECT_EQ(r.queryValue(asio, u"Rate", v), Error::NotFound);
        KeyRef opened;
        ASSERT_EQ(r.open(hklm, u"software\\asio\\qx1600", opened), Error::Ok);
        ASSERT_EQ(r.queryValue(opened, u"RATE", v), Error::Ok);
        // 48000 is 0xBB80, stored as 0x80, 0xBB, 0, 0, and it is found under a name in a different
        // case.
        EXPECT_EQ(v.data, (std::vector<uint8_t>{0x80, 0xBB, 0, 0}));
        EXPECT_EQ(r.deleteKey(hklm, u"Software\\ASIO"), Error::HasSubkeys);

        // Another registry in memory is another machine.
        Registry other;
        // A second in-memory registry starts empty and does not share the first one's keys.
        EXPECT_EQ(other.open(other.hiveRoot(Hive::LocalMachine), u"Software\\ASIO", opened), Error::NotFound);

        ASSERT_EQ(r.reboot(), Error::Ok);
        // Reboot drops the volatile QX1600 and invalidates its handle, while its lasting parent
        // remains.
        EXPECT_EQ(r.open(asio, u"QX1600", opened), Error::NotFound);
        EXPECT_EQ(r.setValue(dev, u"Rate", ValueType::Dword, &rate, 4), Error::KeyDeleted);
        EXPECT_EQ(r.open(hklm, u"Software\\ASIO", opened), Error::Ok);
        // For a registry in memory, root() and hiveFile are empty paths.
        EXPECT_TRUE(r.root().empty());
        EXPECT_TRUE(r.hiveFile(Hive::LocalMachine).empty());
    }
    // The directory is checked while it is still current, and the old working directory is
    // restored before the result is reported.
    const bool wroteNothing = std::filesystem::is_empty(cwd.path);
    std::filesystem::current_path(before);
    EXPECT_TRUE(wroteNothing);
}

TEST(RegistryInMemoryTest, MachineKeptInMemoryStartsEmpty)
{
    TempRoot root;
    // At first the machine registry works on files under this root, and the key below is created
    // there.
    Registry::setMachineRoot(root.path);
    KeyRef k;
    ASSERT_EQ(Registry::machine().create(Registry::machine().hiveRoot(Hive::LocalMachine), u"Software\\Orvo", false, k),
              Error::Ok);
    // After the switch, Registry::machine() has no hive file and starts empty: the key made on
    // disk is not found, while keys created now are.
    Registry::keepMachineInMemory();
    Registry& m = Registry::machine();
    EXPECT_TRUE(m.hiveFile(Hive::LocalMachine).empty());
    EXPECT_EQ(m.open(m.hiveRoot(Hive::LocalMachine), u"Software\\Orvo", k), Error::NotFound);
    ASSERT_EQ(m.create(m.hiveRoot(Hive::LocalMachine), u"Software\\ASIO", false, k), Error::Ok);
    EXPECT_EQ(m.open(m.hiveRoot(Hive::LocalMachine), u"Software\\ASIO", k), Error::Ok);
}

} // namespace
