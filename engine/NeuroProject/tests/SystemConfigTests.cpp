/*
 * Checks how the system configuration XML turns into settings, first from text in memory and then
 * from files on disk. Parse resets the port and the engine list, loads the text into doc and runs
 * ParseSystemConfig. The separate readers for map limits, serving without a secret and worker
 * threads then take their values from that same doc, so Parse has to come before them. Both
 * fixtures build on the log capture, because the reported message and its level are part of the
 * expected result. Most tests walk a table of XML fragments and clear the log between rows where
 * they look at messages.
 */
#include "NeuroProject/SystemConfig.h"
#include "LogCapture.h"
#include "SystemConfigText.h"

#include <tinyxml2.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// The first test spells this id out byte by byte, and the file test checks its first byte, so all
// three have to change together.
const char* const kGpuId = "1b9ae439-bc6d-4bd8-b640-ec3c427e18a2";

// Builds a complete engine entry, with both module names present, so a row that passes a bad id
// can fail only because of the id. The extra text goes in as raw XML after the modules. The
// element name is free: "CpuEngine", "EngineCuda" and plain "Engine" are all read as engines.
std::string Engine(const char* element, const char* id, const char* extra = "") {
    return std::string("<") + element + "><id>" + id + "</id><module_ia32>Kilnworks32.dll</module_ia32>" +
           "<module_x64>Kilnworks64.dll</module_x64>" + extra + "</" + element + ">";
}

class SystemConfigTest : public LogCaptureTest {
protected:
    // Clears what an earlier row left behind, so one test can parse many texts. The result of
    // doc.Parse is not looked at: an empty text simply reaches ParseSystemConfig as a document
    // without <SystemConfig>. With the default failure level, a missing section throws FatalExit
    // instead of returning false.
    bool Parse(const std::string& xml, u8 failureLevel = LogFatal) {
        port = kDefaultRpcPort;
        engines.clear();
        doc.Parse(xml.c_str());
        return ParseSystemConfig(doc, port, engines, failureLevel);
    }

    tinyxml2::XMLDocument doc;
    u16 port = kDefaultRpcPort;
    std::vector<SComputeEngineEntry> engines;
};

TEST_F(SystemConfigTest, ReadsEnginesInFileOrderAndSkipsOtherChildren) {
    // The <Node> repeats the CPU engine's id and has no modules. If it were read as an engine, the
    // parse would fail, so success with two engines shows that it was skipped, as were the comment
    // and <Other>.
    const std::string xml =
        "<SystemConfig><RpcPort>9200</RpcPort><Other>ignored</Other><ComputeEngines>" +
        Engine("CpuEngine", kCpuEngineId) + "<Node><id>" + kCpuEngineId + "</id></Node><!-- note -->" +
        Engine("EngineCuda", kGpuId, "<EnableMultiDevice>1</EnableMultiDevice><ForceCudaDeviceId>2</ForceCudaDeviceId>") +
        "</ComputeEngines></SystemConfig>";
    ASSERT_TRUE(Parse(xml));
    EXPECT_EQ(log, "");
    EXPECT_EQ(port, 9200);
    ASSERT_EQ(engines.size(), 2u);

    // The id bytes stand in the order in which the text is written: "1b9ae439" becomes 1b 9a e4
    // 39. The first groups are not swapped to little-endian order, so a plain memcmp against the
    // written digits works.
    const u8 cpu[16] = {0x79, 0xb6, 0x3c, 0x6c, 0x45, 0xfc, 0x40, 0x1c,
                        0xae, 0x9c, 0x28, 0xa5, 0xc5, 0x23, 0xf2, 0x3b};
    const u8 gpu[16] = {0x1b, 0x9a, 0xe4, 0x39, 0xbc, 0x6d, 0x4b, 0xd8,
                        0xb6, 0x40, 0xec, 0x3c, 0x42, 0x7e, 0x18, 0xa2};
    EXPECT_EQ(0, memcmp(engines[0].id, cpu, 16));
    EXPECT_EQ(0, memcmp(engines[1].id, gpu, 16));
    EXPECT_EQ(engines[0].moduleIa32, "Kilnworks32.dll");
    EXPECT_EQ(engines[0].moduleX64, "Kilnworks64.dll");
    // The library file comes from the 64-bit name: ".dll" is dropped, and "lib" and ".so" are put
    // around the rest.
    EXPECT_EQ(engines[0].ModuleFile(), "libKilnworks64.so");
    EXPECT_EQ(engines[0].enableMultiDevice, 0);
    // Without their elements the options are 0 and -1. The -1 has to differ from every device
    // number, since 0 is a device that can be asked for.
    EXPECT_EQ(engines[0].forceCudaDeviceId, -1);
    EXPECT_EQ(engines[1].enableMultiDevice, 1);
    EXPECT_EQ(engines[1].forceCudaDeviceId, 2);
}

TEST_F(SystemConfigTest, PortIsAWholeNumberFrom0To65535OrTheParseFails) {
    // Not a port: the server would listen where no tool looks (a word read as port 0, a port the
    // system picks; 70000 as its low 16 bits, 4464). The line names the place and the value.
    const struct {
        // An absent element and an empty one both give the default port 9107. Blanks around the
        // number are accepted, but trailing letters as in "80x" are not. The expected value in the
        // failing rows is a filler that is not compared.
        const char* element;
        bool ok;
        u16 expected;
    } cases[] = {
        {"", true, 9107},
        {"<RpcPort></RpcPort>", true, 9107},
        {"<RpcPort>5555</RpcPort>", true, 5555},
        {"<RpcPort> 5555 </RpcPort>", true, 5555},
        {"<RpcPort>1</RpcPort>", true, 1},
        {"<RpcPort>0</RpcPort>", true, 0},  // given as a number: a free port the system picks
        {"<RpcPort>65535</RpcPort>", true, 65535},
        {"<RpcPort>ninety</RpcPort>", false, 0},
        {"<RpcPort>70000</RpcPort>", false, 0},
        {"<RpcPort>65536</RpcPort>", false, 0},
        {"<RpcPort>-1</RpcPort>", false, 0},
        {"<RpcPort>80x</RpcPort>", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.element);
        // The line count below must cover this row alone.
        log.clear();
        EXPECT_EQ(Parse(ConfigWithEngines(Engine("CpuEngine", kCpuEngineId), c.element)), c.ok);
        if (c.ok) {
            EXPECT_EQ(port, c.expected);
            EXPECT_EQ(log, "");
            continue;
        }
        std::string text = c.element;
        // Cuts the value out of the element: "<RpcPort>" has 9 characters and "</RpcPort>" has 10.
        // For "<RpcPort>80x</RpcPort>" that is 22 - 9 - 10 = 3 characters from position 9, which
        // is "80x".
        text = text.substr(9, text.size() - 9 - 10);
        EXPECT_TRUE(Logged("] line 2: <RpcPort> \"" + text + "\" is not a port number (0 to 65535)\n")) << log;
        EXPECT_EQ(LineCount(), 1u) << log;
    }
}

TEST_F(SystemConfigTest, NeuronMapLimitsHaveDefaultsAndNeverGoNegative) {
    // The file gives megabytes and the limits hold bytes, so the default 256 becomes 268435456.
    // The 4096 row gives 4294967296, one more than 32 bits can hold, which is why the byte limit
    // is a u64. Negative numbers become 0 rather than wrapping to a huge unsigned limit.
    const struct {
        const char* elements;
        u32 maps;
        u64 bytes;
        // Rows that say nothing about the idle time expect the default of 60 seconds.
        u32 idle = 60;
    } cases[] = {
        {"", 64, u64(256) << 20},
        {"<MaxNeuronMaps>3</MaxNeuronMaps>", 3, u64(256) << 20},
        {"<MaxNeuronMapMemoryMB>1</MaxNeuronMapMemoryMB>", 64, u64(1) << 20},
        {"<MaxNeuronMaps>0</MaxNeuronMaps><MaxNeuronMapMemoryMB>4096</MaxNeuronMapMemoryMB>", 0, u64(4096) << 20},
        {"<MaxNeuronMaps>-5</MaxNeuronMaps><MaxNeuronMapMemoryMB>-1</MaxNeuronMapMemoryMB>", 0, 0},
        {"<MaxNeuronMaps>many</MaxNeuronMaps>", 64, u64(256) << 20},  // named; the default stays
        {"<NeuronMapIdleSeconds>5</NeuronMapIdleSeconds>", 64, u64(256) << 20, 5},
        {"<NeuronMapIdleSeconds>-3</NeuronMapIdleSeconds>", 64, u64(256) << 20, 0},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(Parse(ConfigWithEngines(Engine("CpuEngine", kCpuEngineId), c.elements))) << c.elements;
        // A new object for each row, so the defaults are in place again and no value carries over
        // from the row before.
        SNeuronMapLimits limits;
        ReadNeuronMapLimits(doc, limits);
        EXPECT_EQ(limits.maxMaps, c.maps) << c.elements;
        EXPECT_EQ(limits.maxBytes, c.bytes) << c.elements;
        EXPECT_EQ(limits.idleSeconds, c.idle) << c.elements;
    }
}

TEST_F(SystemConfigTest, AClientsShareOfTheMapsIsSetOrHalfOfWhatTheOthersLeave) {
    // An absent share and a negative one both read as 0. The memory share is converted like the
    // total: 16 megabytes become 16777216 bytes. Each of the two can be set without the other.
    const struct {
        const char* elements;
        u32 maps;
        u64 bytes;
    } cases[] = {
        {"", 0, 0},
        {"<MaxNeuronMapsPerClient>8</MaxNeuronMapsPerClient>", 8, 0},
        {"<MaxNeuronMapMemoryMBPerClient>16</MaxNeuronMapMemoryMBPerClient>", 0, u64(16) << 20},
        {"<MaxNeuronMapsPerClient>-2</MaxNeuronMapsPerClient><MaxNeuronMapMemoryMBPerClient>-1</MaxNeuronMapMemoryMBPerClient>", 0, 0},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(Parse(ConfigWithEngines(Engine("CpuEngine", kCpuEngineId), c.elements))) << c.elements;
        SNeuronMapLimits limits;
        ReadNeuronMapLimits(doc, limits);
        EXPECT_EQ(limits.clientMaps, c.maps) << c.elements;
        EXPECT_EQ(limits.clientBytes, c.bytes) << c.elements;
    }
}

// Serving without a secret is only ever what the file says in so many words; anything else is
// reported and leaves it off.
TEST_F(SystemConfigTest, ServingWithoutASecretIsOffUnlessTheFileSaysSo) {
    // Where the element is present, before is the opposite of after, so a reader that left the
    // flag alone would fail the row. The words are matched without regard to case or surrounding
    // blanks. An empty element is not the same as an absent one here: it is reported and switches
    // the flag off, even if it was on.
    const struct {
        const char* elements;
        bool before, after;
        bool reported;
    } cases[] = {
        {"", false, false, false},
        {"", true, true, false},  // absent: left as it is
        {"<RpcServeWithoutSecret>1</RpcServeWithoutSecret>", false, true, false},
        {"<RpcServeWithoutSecret> yes </RpcServeWithoutSecret>", false, true, false},
        {"<RpcServeWithoutSecret>TRUE</RpcServeWithoutSecret>", false, true, false},
        {"<RpcServeWithoutSecret>0</RpcServeWithoutSecret>", true, false, false},
        {"<RpcServeWithoutSecret>no</RpcServeWithoutSecret>", true, false, false},
        {"<RpcServeWithoutSecret>please</RpcServeWithoutSecret>", true, false, true},
        {"<RpcServeWithoutSecret/>", true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.elements);
        ASSERT_TRUE(Parse(ConfigWithEngines(Engine("CpuEngine", kCpuEngineId), c.elements)));
        // Only what ReadRpcWithoutSecret itself reports should count, not lines from the parse.
        log.clear();
        bool allowed = c.before;
        ReadRpcWithoutSecret(doc, allowed);
        EXPECT_EQ(allowed, c.after);
        // Compares in both directions: a bad value must be reported, and a good or absent one must
        // not be.
        EXPECT_EQ(Logged("Invalid <RpcServeWithoutSecret>"), c.reported) << log;
    }
}

// The installation's worker count: a whole number, 0 or "auto" for one per processor; anything else
// is reported and leaves the count as it was.
TEST_F(SystemConfigTest, WorkerThreadsAreACountOrAutoAndAnythingElseIsReported) {
    // Both "0" and "auto" give 0, while an absent element leaves the unset mark, so the two states
    // can be told apart. 99999999999 does not fit an i32 and is reported rather than cut to its
    // low bits.
    const struct {
        const char* elements;
        i32 workers;
        bool reported;
    } cases[] = {
        {"", kWorkerThreadsUnset, false},
        {"<WorkerThreads>8</WorkerThreads>", 8, false},
        {"<WorkerThreads> 12 </WorkerThreads>", 12, false},
        {"<WorkerThreads>0</WorkerThreads>", 0, false},
        {"<WorkerThreads>auto</WorkerThreads>", 0, false},
        {"<WorkerThreads>1000</WorkerThreads>", 1000, false},  // the start of a run bounds it
        {"<WorkerThreads>-4</WorkerThreads>", kWorkerThreadsUnset, true},
        {"<WorkerThreads>eight</WorkerThreads>", kWorkerThreadsUnset, true},
        {"<WorkerThreads>8x</WorkerThreads>", kWorkerThreadsUnset, true},
        {"<WorkerThreads>99999999999</WorkerThreads>", kWorkerThreadsUnset, true},
        {"<WorkerThreads/>", kWorkerThreadsUnset, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.elements);
        ASSERT_TRUE(Parse(ConfigWithEngines(Engine("CpuEngine", kCpuEngineId), c.elements)));
        log.clear();
        // Starts from the unset mark, so the rejected rows show that the reader did not touch the
        // count.
        i32 workers = kWorkerThreadsUnset;
        ReadWorkerThreads(doc, workers);
        EXPECT_EQ(workers, c.workers);
        EXPECT_EQ(Logged("Invalid <WorkerThreads> in the system configuration"), c.reported) << log;
    }
}

TEST_F(SystemConfigTest, DeviceOptions) {
    // The multi-device option is reduced to 0 or 1, so 2 reads as 1. Empty elements give the same
    // values as absent ones. Forcing device 0 must stay distinct from -1, which forces none.
    const struct {
        const char* extra;
        u8 multi;
        i32 force;
    } cases[] = {
        {"", 0, -1},
        {"<EnableMultiDevice>2</EnableMultiDevice>", 1, -1},
        {"<EnableMultiDevice>0</EnableMultiDevice><ForceCudaDeviceId>0</ForceCudaDeviceId>", 0, 0},
        {"<EnableMultiDevice>65536</EnableMultiDevice>", 0, -1},  // 16 bits: the low half is 0
        {"<EnableMultiDevice/><ForceCudaDeviceId/>", 0, -1},
        {"<ForceCudaDeviceId>3</ForceCudaDeviceId>", 0, 3},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(Parse(ConfigWithEngines(Engine("Engine", kGpuId, c.extra)))) << c.extra;
        ASSERT_EQ(engines.size(), 1u);
        EXPECT_EQ(engines[0].enableMultiDevice, c.multi) << c.extra;
        EXPECT_EQ(engines[0].forceCudaDeviceId, c.force) << c.extra;
    }
}

// One configuration that must be refused. The level is the one its message has when Parse runs
// with its default failure level: 255 also means that FatalExit is thrown, 3 that false is
// returned.
struct FailureCase {
    const char* name;
    std::string xml;
    // The exact text, including a line break at its end where there is one; the check of the line
    // count depends on it.
    const char* message;
    int level;
};

TEST_F(SystemConfigTest, BadConfigurationsFailWithTheirMessage) {
    const std::string engineNoIa32 =
        std::string("<CpuEngine><id>") + kCpuEngineId + "</id><module_x64>a</module_x64></CpuEngine>";
    // The element is present but empty, and it must be refused just like an absent one.
    const std::string engineEmptyX64 = std::string("<CpuEngine><id>") + kCpuEngineId +
                                       "</id><module_ia32>a</module_ia32><module_x64></module_x64></CpuEngine>";
    // Each row breaks one rule. In the duplicate row the element names and modules differ, so the
    // id alone decides. In the last row a valid first engine does not make up for a bad second
    // one.
    const FailureCase cases[] = {
        {"no SystemConfig", "<Config/>", "Unable to locate <SystemConfig> section the system configuration data!\n", 255},
        {"empty document", "", "Unable to locate <SystemConfig> section the system configuration data!\n", 255},
        {"no ComputeEngines", "<SystemConfig><RpcPort>1</RpcPort></SystemConfig>",
         "Unable to locate <ComputeEngines> section the system configuration data!\n", 255},
        {"only a Node", ConfigWithEngines(std::string("<Node><id>") + kCpuEngineId + "</id></Node>"),
         "No compute engines defined in the system configuration data!", 3},
        {"no children", ConfigWithEngines(""), "No compute engines defined in the system configuration data!", 3},
        {"duplicate ids", ConfigWithEngines(Engine("CpuEngine", kCpuEngineId) + "<EngineB><id>" + kCpuEngineId +
                                 "</id><module_ia32>x</module_ia32><module_x64>other.so</module_x64></EngineB>"),
         "Duplicate compute engines found in system configuration.  Only one instance of each compute engine "
         "plug-in is allowed!",
         3},
        {"missing id",
         ConfigWithEngines("<CpuEngine><module_ia32>a</module_ia32><module_x64>b</module_x64></CpuEngine>"),
         "Encountered an invalid UUID while parsing <ComputeEngines> system parameter!", 3},
        {"short id", ConfigWithEngines(Engine("CpuEngine", "79b63c6c-45fc-401c")),
         "Encountered an invalid UUID while parsing <ComputeEngines> system parameter!", 3},
        {"id with blank", ConfigWithEngines(Engine("CpuEngine", " 79b63c6c-45fc-401c-ae9c-28a5c523f23b")),
         "Encountered an invalid UUID while parsing <ComputeEngines> system parameter!", 3},
        {"id not hex", ConfigWithEngines(Engine("CpuEngine", "79b63c6c-45fc-401c-ae9c-28a5c523f23g")),
         "Encountered an invalid UUID while parsing <ComputeEngines> system parameter!", 3},
        {"no 32-bit module", ConfigWithEngines(engineNoIa32),
         "Invalid or missing 32-bit module name encountered while parsing <ComputeEngines> system parameter!", 3},
        {"empty 64-bit module", ConfigWithEngines(engineEmptyX64),
         "Invalid or missing 64-bit module name encountered while parsing <ComputeEngines> system parameter!", 3},
        {"bad second engine", ConfigWithEngines(Engine("CpuEngine", kCpuEngineId) + engineEmptyX64),
         "Invalid or missing 64-bit module name encountered while parsing <ComputeEngines> system parameter!", 3},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        // At the default level the two section errors are fatal; the others are errors.
        EXPECT_EQ(LoggedLevel([&] { Parse(c.xml); }, c.message), c.level);
        // A caller that decides for itself gets false and the same message as an error.
        EXPECT_EQ(LoggedLevel([&] { EXPECT_FALSE(Parse(c.xml, LogError)); }, c.message), 3);
        // The third parse of the same text starts with an empty log, so the text and line count
        // checks below see its output only.
        log.clear();
        if (c.level == 255) {
            EXPECT_THROW(Parse(c.xml), FatalExit);
        } else {
            EXPECT_FALSE(Parse(c.xml));
        }
        EXPECT_TRUE(Logged(std::string("] ") + c.message)) << log;
        // A message that brings its own line break takes up two lines in the log, the others one.
        // A higher count would mean that a second error was reported for the same fault.
        EXPECT_EQ(LineCount(), c.message[strlen(c.message) - 1] == '\n' ? 2u : 1u) << log;
    }
}

// Gives each test a folder of its own on disk. The base class is set up first and torn down last,
// so log capture covers the work on the folder too.
class SystemConfigFileTest : public LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        // The test's name is part of the folder's name, which keeps the tests of this fixture from
        // sharing files.
        dir = std::filesystem::temp_directory_path() /
              ("brenmoor_sysconfig_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
    }
    void TearDown() override {
        std::filesystem::remove_all(dir);
        LogCaptureTest::TearDown();
    }
    // The file always has the same name, so each call replaces the text of the one before. The
    // stream is a temporary that closes at the end of its statement, so the text is on disk before
    // the path is returned.
    std::string Write(const std::string& text) {
        const std::string path = (dir / kSystemConfigFileName).string();
        std::ofstream(path) << text;
        return path;
    }
    std::filesystem::path dir;
};

TEST_F(SystemConfigFileTest, LoadsAFile) {
    SSystemConfig config;
    const std::string file = Write(ConfigWithEngines(Engine("CpuEngine", kCpuEngineId) + Engine("EngineCuda", kGpuId),
                                                     "<RpcPort>5555</RpcPort>"));
    ASSERT_TRUE(LoadSystemConfig(file.c_str(), config));
    EXPECT_EQ(config.rpcPort, 5555);
    // Settings that the file does not mention come out with their defaults rather than making the
    // load fail.
    EXPECT_EQ(config.workerThreads, kWorkerThreadsUnset);
    EXPECT_EQ(config.neuronMapLimits.maxMaps, kDefaultMaxNeuronMaps);
    ASSERT_EQ(config.computeEngines.size(), 2u);
    // 0x1b is the first byte of kGpuId, so the engines are still in file order after a load from
    // disk.
    EXPECT_EQ(config.computeEngines[1].id[0], 0x1b);

    // A second load starts from an empty configuration.
    ASSERT_TRUE(LoadSystemConfig(Write(ConfigWithEngines(Engine("CpuEngine", kCpuEngineId))).c_str(), config));
    // The first load set 5555 and two engines. Had they survived, the port would still be 5555 and
    // the list would hold more than the one engine of the second file.
    EXPECT_EQ(config.rpcPort, 9107);
    EXPECT_EQ(config.computeEngines.size(), 1u);
}

TEST_F(SystemConfigFileTest, MissingOrMalformedFilesGiveTheLoaderMessages) {
    SSystemConfig config;
    const std::string missing = (dir / "absent.xml").string();
    // The message names the standard file name even though the path that was passed ends in
    // "absent.xml", and it carries the library's error code as a number.
    const std::string loadMissing = "Error loading system configuration (BrenmoorConfig.xml), tinyxml error code: " +
                                    std::to_string(int(tinyxml2::XML_ERROR_FILE_NOT_FOUND)) + "!";
    // Without a level argument a failed load is fatal and throws. With LogError the same message
    // is logged at level 3 and the call returns false.
    EXPECT_THROW(LoadSystemConfig(missing.c_str(), config), FatalExit);
    EXPECT_TRUE(Logged(loadMissing)) << log;
    EXPECT_EQ(LoggedLevel([&] { LoadSystemConfig(missing.c_str(), config); }, loadMissing), 255);
    EXPECT_EQ(LoggedLevel([&] { EXPECT_FALSE(LoadSystemConfig(missing.c_str(), config, LogError)); }, loadMissing), 3);

    // <ComputeEngines> is opened but never closed, so the fault is in the XML itself and the load
    // stops before any setting is read.
    const std::string malformed = Write("<SystemConfig><ComputeEngines></SystemConfig>");
    log.clear();
    EXPECT_FALSE(LoadSystemConfig(malformed.c_str(), config, LogError));
    EXPECT_TRUE(Logged("Error loading system configuration (BrenmoorConfig.xml), tinyxml error code: " +
                       std::to_string(int(tinyxml2::XML_ERROR_MISMATCHED_ELEMENT)) + "!"))
        << log;

    // Well-formed XML with bad content takes the other path: the parser reports what is wrong and
    // the loader adds its own message. Parse returns false without throwing for this same text, so
    // the FatalExit here comes from the loader's report.
    const std::string noEngines = Write(ConfigWithEngines(""));
    log.clear();
    EXPECT_THROW(LoadSystemConfig(noEngines.c_str(), config), FatalExit);
    EXPECT_TRUE(Logged("No compute engines defined in the system configuration data!"));
    EXPECT_TRUE(Logged("Encountered an error while parsing system configuration (BrenmoorConfig.xml)"));

    log.clear();
    // A null path is handled as a failed load, with false and the usual loader message, rather
    // than as a crash.
    EXPECT_FALSE(LoadSystemConfig(nullptr, config, LogError));
    EXPECT_TRUE(Logged("tinyxml error code"));
}

}  // namespace
