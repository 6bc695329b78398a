// The host's loading, driving and releasing of a driver library, against a
// stand-in library with a fake driver object.

#include "platform/win32/misuse.h"
#include "sim/asiohost/asio_host.h"

#include "host_fixture.h"

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

namespace {

using namespace orvo::asiohost;

// Each test starts with the fake library installed as the driver and the host options naming "Orvo
// QX-1600"; the report collects the host's lines.
struct AsioHostTest : HostFixture {
    HostReport report;
    HostOptions options;
    AsioHostTest()
    {
        options.driverName = u"Orvo QX-1600";
        EXPECT_TRUE(orvo::machine::installAsioDriver(FAKE_ASIO_DRIVER));
    }
    // RTLD_NOLOAD returns a handle only when the library is already mapped and never loads it. The
    // extra reference is dropped at once, so the check itself does not keep the library loaded.
    bool libraryLoaded() const
    {
        const std::string path = w32::hostPath(orvo::machine::kAsioDriverPath);
        void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (handle)
            ::dlclose(handle);
        return handle != nullptr;
    }
    // A prefix test via rfind at position 0; returns the first matching line, or an empty string
    // when none matches.
    std::string lineStartingWith(const std::string& prefix) const
    {
        for (const std::string& line : driverLog())
            if (line.rfind(prefix, 0) == 0)
                return line;
        return {};
    }
};

TEST_F(AsioHostTest, LoadsCreatesInitsAndUnloads)
{
    registerDriver(u"Orvo QX-1600", kSlot3);
    {
        AsioHost host(options, report);
        ASSERT_TRUE(host.load());
        EXPECT_TRUE(libraryLoaded());
        ASSERT_TRUE(host.init());
        EXPECT_TRUE(host.run());
        // Must drop the last driver and factory references. Only then does DllCanUnloadNow allow
        // the unload checked below.
        host.release();
        EXPECT_FALSE(libraryLoaded()) << "unloaded once every object and factory is gone";
    }
    const std::vector<std::string> expected = {
        "DllGetClassObject IClassFactory", "CreateInstance with the class identifier", "init slot 3",
        "unloaded"};
    std::vector<std::string> log = driverLog();
    // The factory's Release writes no line, so the library's "unloaded" directly follows the
    // driver's last Release.
    ASSERT_GE(log.size(), 5u);
    EXPECT_EQ(log[0], expected[0]);
    EXPECT_EQ(log[1], expected[1]);
    EXPECT_EQ(log[2], expected[2]);
    // Only the prefix is compared, as the thread id after it varies from run to run.
    EXPECT_EQ(log[3].rfind("Release 0 on ", 0), 0u);
    EXPECT_EQ(log[4], expected[3]);
    EXPECT_TRUE(report.contains("driver Orvo QX-1600: class {417FE590-DED3-48FE-8843-278DAD5F49FC}"));
    EXPECT_TRUE(report.contains("driver name: Fake Mixer"));
    EXPECT_TRUE(report.contains("DllCanUnloadNow: S_OK"));
    EXPECT_TRUE(report.contains("library unloaded"));
}

TEST_F(AsioHostTest, ALibraryTheLoaderCannotUnloadIsReportedLoudly)
{
    // On the platform the last FreeLibrary unloads and runs process detach;
    // a library kept mapped here would run it only at exit.
    ASSERT_TRUE(orvo::machine::installAsioDriver(FAKE_ASIO_DRIVER_UNIQUE));
    w32::HMODULE module = w32::LoadLibraryW(orvo::machine::kAsioDriverPath);
    ASSERT_NE(module, nullptr);
    auto getClassObject = reinterpret_cast<orvo::asio::DllGetClassObjectFn>(w32::GetProcAddress(module, "DllGetClassObject"));
    ASSERT_NE(getClassObject, nullptr);
    void* factory = nullptr;
    // An identifier not in the fake's table: DllGetClassObject runs but creates nothing, so no
    // object is alive when FreeLibrary is called.
    const com::CLSID unknown{1};
    EXPECT_EQ(getClassObject(unknown, com::IID_IClassFactory, &factory), com::CLASS_E_CLASSNOTAVAILABLE);
    // With the trap in scope, FreeLibrary leaving this library mapped is expected to throw
    // PlatformMisuse.
    w32::MisuseTrap trap;
    EXPECT_THROW(w32::FreeLibrary(module), w32::PlatformMisuse);
}

TEST_F(AsioHostTest, LowerCaseClassEntryIsFoundToo)
{
    // The class identifier is registered in lower case; load must still succeed.
    registerDriver(u"Orvo QX-1600", u"{417fe590-ded3-48fe-8843-278dad5f49fc}");
    AsioHost host(options, report);
    EXPECT_TRUE(host.load());
}

// Each case breaks one link from driver name to served class. load must fail with a report line
// naming that link.
TEST_F(AsioHostTest, EachMissingPieceIsReported)
{
    struct Case {
        const char* what;
        std::u16string name, clsid, server;
        std::string reported;
    } cases[] = {
        {"no driver entry", u"Other Mixer", kSlot3, u"%SystemRoot%\\System32\\OrvoUac2Asio.dll",
         "no driver entry HKLM\\Software\\ASIO\\Orvo QX-1600 (error 2)"},
        {"not a class identifier", u"Orvo QX-1600", u"417FE590-DED3-48FE-8843-278DAD5F49FC",
         u"%SystemRoot%\\System32\\OrvoUac2Asio.dll",
         "CLSID value is not a class identifier: 417FE590-DED3-48FE-8843-278DAD5F49FC"},
        {"no library there", u"Orvo QX-1600", kSlot3, u"%SystemRoot%\\System32\\Elsewhere.dll",
         "library C:\\Windows\\System32\\Elsewhere.dll does not load (error 126)"},
        {"class not served", u"Orvo QX-1600", u"{00000000-1111-2222-3333-444444444444}",
         u"%SystemRoot%\\System32\\OrvoUac2Asio.dll", "DllGetClassObject: 0x80040111"},
    };
    for (const Case& c : cases) {
        // A fresh drive per case, so the previous case's registration does not carry over; the
        // library is installed again on it.
        TempDrive fresh;
        ASSERT_TRUE(orvo::machine::installAsioDriver(FAKE_ASIO_DRIVER));
        // The second case's identifier lacks its braces. The fourth is well formed but absent from
        // the fake's table, so DllGetClassObject refuses it.
        registerDriver(c.name, c.clsid, c.server);
        HostReport caseReport;
        AsioHost host(options, caseReport);
        EXPECT_FALSE(host.load()) << c.what;
        // On failure, the report's last line shows what was reported instead.
        EXPECT_TRUE(caseReport.contains(c.reported)) << c.what << ": " << caseReport.lines().back();
    }
}

TEST_F(AsioHostTest, ResetRequestIsAnsweredOnTheHostsThreadNotInTheCallback)
{
    // With 3, the first driver switches three blocks and then requests a reset; later drivers
    // never do. So more than 3 buffer switches can only come from the driver made in answer.
    registerDriver(u"Orvo QX-1600", kSlot3);
    ::setenv("ORVO_FAKE_ASIO_RESET", "3", 1);
    options.createBuffers = true;
    options.milliseconds = 20;
    // The test thread's id, in the same text form as the fake's threadName, to tell the host's
    // thread from the stream thread in the log.
    std::ostringstream me;
    me << std::this_thread::get_id();
    {
        AsioHost host(options, report);
        ASSERT_TRUE(host.load());
        ASSERT_TRUE(host.init());
        ASSERT_TRUE(host.startStreaming());
        // Runs on until the new driver has streamed, however slowly a loaded
        // machine gets there.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // run() repeats until the reset is answered and the new driver has switched a block, or 20
        // s pass; the checks below then show which did not happen.
        do
            ASSERT_TRUE(host.run());
        while ((host.resetsAnswered() == 0 || host.bufferSwitches() <= 3u) &&
               std::chrono::steady_clock::now() < deadline);
        EXPECT_EQ(host.resetsAnswered(), 1);
        EXPECT_GT(host.bufferSwitches(), 3u) << "the new driver streams";
        host.release();
    }
    const std::string requested = lineStartingWith("reset requested on ");
    ASSERT_FALSE(requested.empty());
    const std::vector<std::string> log = driverLog();
    // The last Release must come from the test's thread and the request from another one, so the
    // reset was answered outside the callback.
    const auto release = std::find(log.begin(), log.end(), "Release 0 on " + me.str());
    ASSERT_NE(release, log.end()) << "released by the host's own thread";
    EXPECT_NE(requested.substr(std::string("reset requested on ").size()), me.str());
    // Order around the reset: stop, dispose, release, then a new object initialised and started.
    const auto at = [&](const std::string& line, std::vector<std::string>::const_iterator from) {
        return std::find(from, log.cend(), line);
    };
    // substr(19) drops the 19 characters of "reset requested on ", leaving the stream thread's id.
    auto it = at("reset requested on " + requested.substr(19), log.cbegin());
    it = at("stop", it);
    it = at("disposeBuffers", it);
    ASSERT_NE(it, log.cend());
    it = at("CreateInstance with the class identifier", it);
    it = at("init slot 3", it);
    it = at("start", it);
    EXPECT_NE(it, log.cend());
    EXPECT_TRUE(report.contains("callback asioMessage(3, 0)"));
    EXPECT_TRUE(report.contains("callback asioMessage(7, 0)")) << "asked whether time info is supported";
    EXPECT_TRUE(report.contains("answering the reset request: dispose, release, create, init"));
    EXPECT_TRUE(report.contains("library unloaded"));
}

} // namespace
