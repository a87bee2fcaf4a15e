#pragma once
// The link channel: the one object that owns the serial port to a unit's
// bootloader, the worker thread that talks to it, the frame-layer state, the
// request/status block shared with the window, the head record and the
// firmware memory image.

#include "image/Hex.h"
#include "operations/EepromTable.h"
#include "platform/Platform.h"
#include "platform/SerialPort.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string>

// Shared with the bootloader: the data scrambling constant.
constexpr uint8_t DataMask = 0x3C;
constexpr uint16_t CrcPolynomial = 0x1083;

uint16_t FrameCrc(const uint8_t* bytes, size_t count, uint16_t polynomial = CrcPolynomial);

// Link statuses of a frame exchange.
enum LinkStatus : int {
    lsOk = 0,
    lsNoAnswer = 1,
    lsNack = 2, // also a bad acknowledgement byte, or a missing INDEX
    lsNoLength = 3,
    lsNoData = 4,
    lsNoCrcLow = 5,
    lsNoCrcHigh = 6,
    lsCrcError = 16,
    lsDataOutOfSequence = 17,
    lsAckOutOfSequence = 18,
    lsNackOutOfSequence = 19,
    lsAckInsteadOfData = 256,
};

// Operation codes (6 is not assigned).
enum OperationCode : int {
    opNone = 0,
    opReadHead = 1,
    opUpload = 2,
    opDownload = 3,
    opReadByte = 4,
    opWriteByte = 5,
    opReadEe = 7,
    opWriteEe = 8,
    opWriteBlock = 9,
};

enum ProcessorFamily : int { familyAvr = 0, familyDsPic = 1, familySh2 = 2 };

constexpr int EeBufferSize = 32768;
constexpr int TextSize = 256;
constexpr int HeadTextSize = 100;

struct AVR_DESCRIPTOR {
    uint8_t BlVersion = 0xFF;
    uint8_t BlPages = 0xFF;
    uint16_t HwKey = 0xFFFF;
    uint8_t CustomerVersion = 0xFF;
    uint8_t CpuType = 0xFF;
};

struct EXT_DESCRIPTOR {
    uint16_t FlashPages = 0xFFFF;
    uint8_t BlVersion = 0xFF;
    uint8_t BlPages = 0xFF;
    uint16_t HwKey = 0xFFFF;
    uint8_t Reserved6 = 0xFF;
    uint8_t CustomerVersion = 0xFF;
    uint8_t CpuType = 0xFF;
    uint8_t CpuVariant = 0xFF;
    uint16_t DeviceId = 0xFFFF;
    uint8_t Reserved12 = 0xFF, Reserved13 = 0xFF;
};

// The 48-byte firmware info block, kept as bytes; accessors name the fields.
struct INFO_BLOCK {
    std::array<uint8_t, 48> bytes;
    INFO_BLOCK() { bytes.fill(0xFF); }
};

struct VERSION_MARK;

class CTKZchan {
public:
    CTKZchan();
    ~CTKZchan();
    CTKZchan(const CTKZchan&) = delete;
    CTKZchan& operator=(const CTKZchan&) = delete;

    // ---- port and worker thread ----
    int OpenPort(int portNumber);
    int OpenDevice(const std::string& devicePath); // OpenPort with a path already mapped
    int ClosePort();
    int StartWorker();
    int StopWorker();
    void SetReadTimeout(int ms);
    int ReadByte(uint8_t& out);
    void WriteByte(uint8_t value);
    bool PortOpen() const { return port.IsOpen(); }
    bool WorkerRunning() const { return workerThread.Running(); }
    const std::string& DevicePath() const { return port.Path(); }

    // ---- frames ----
    int SendFrame(uint8_t command, int length, const uint8_t* data);
    int ReadDataFrame();
    int ReadAck();
    int CheckAck(uint8_t b);
    int SendCommand(uint8_t command);
    int SendCommandByte(uint8_t command, uint8_t value);
    int SendCommandWord(uint8_t command, uint16_t value);
    int SendCommand24(uint8_t command, uint32_t value);
    int SendCommand32(uint8_t command, uint32_t value);

    // ---- primitives: 0 success, 1 failure unless stated ----
    int SetAddress(uint32_t address, uint8_t flags = 0);
    int ReadBlock(uint32_t address, int length);
    int ReadBlockCrc(uint32_t address);
    int WritePage(uint32_t address, uint32_t previousAddress, const uint8_t* data, int length);
    int WriteBlockAt(uint32_t address, const uint8_t* data, int length);
    int WriteByteAt(uint32_t address, uint8_t value); // 0, 3 address failed, 4 write failed
    int ReadByteAt(uint32_t address, uint8_t& value);
    int ProbeLink();
    int ConnectStep();
    int CheckLink();
    void ResetLink();

    // ---- request/status block: posting (window thread) ----
    int PostReadHead();
    int PostUpload(const std::string& fileName);
    int PostDownload(const std::string& fileName);
    int PostReadEe(int address, int length, const std::string& fileName);
    int PostWriteEe(int address, int length, const std::string& fileName);
    int ReadByteSync(int address, uint8_t& value);
    int WriteByteSync(int address, int value);
    int WriteBlockSync(int address, const uint8_t* bytes, int length);
    int ProgressQuery(int& total, int& phase) const;

    // ---- worker ----
    void WorkerMain();
    void WorkerPass();

    // ---- phase routines: 0 done, 1 retry, 2 fail, -1 verify mismatch ----
    int ReadHead();
    int LockBootSign();
    int UploadFirmware();
    int VerifyBasic();
    int VerifyAdvanced();
    int LockFuses();
    int FinishBoot();
    int DownloadFirmware();
    int ReadEeprom();
    int WriteEeprom();

    // ---- identification ----
    // Sets HwName, HwPatterns and HwCustomer from the hardware table; with a
    // path, returns the name-check result bits (1 older, 2 customer, 4 name, 8 bootloader).
    int ReadHeadAvr(int top);
    int ReadHeadDspic(int top);
    int ReadHeadSh2(int top);
    int CheckAvrDescriptor() const; // 0 valid, 8 corrupted, 255 empty
    int CheckExtDescriptor() const; // 0 valid, 8 corrupted
    void IdentifyCpu(int cpuType);
    int ProbePageSize();
    int CheckInfo() const;
    bool SizeImage(int applicationBytes);
    // EEPROM kind of the connected unit: sets EeAccess, EeMethod, EeSize, EeCapacity.
    int EepromKind();
    int IdentifyHw(uint16_t hwKey, uint8_t customerVersion, const VERSION_MARK* unitMark = nullptr,
                   const std::string* path = nullptr);

    // ---- port ----
    platform::SerialPort port;
    int SavedTimeouts = 0;
    platform::LineSettings SavedSettings;
    int ReadTimeoutCache = -1;
    platform::WorkerThread workerThread;
    uint32_t SeedSalt = 0;
    THexFile image;

    // ---- frame layer ----
    std::array<uint8_t, 260> TransmitFrame{};
    // WHAT, INDEX, DLEN directly before the data, so one CRC pass covers both.
    std::array<uint8_t, 3 + 256> ReceiveFrame{};
    uint8_t* const ReceiveData = ReceiveFrame.data() + 3;
    int ReceivedIndex = 0;
    int ReceivedLength = 0;
    int ExpectedIndex = 0;
    char LinkMessage[TextSize] = {};

    // ---- request/status block ----
    std::atomic<int> StopRequest{0};
    std::atomic<int> Connected{0};
    int IdleReads = 0;
    std::atomic<int> Busy{0};
    std::atomic<int> Operation{0};
    std::atomic<int> Step{0};
    std::atomic<const char*> StatusText{""};
    int RetryCount = 0;
    int VerifyFailCount = 0;
    int ByteAddress = 0;
    std::atomic<int> ByteValue{0};
    const uint8_t* BlockSource = nullptr;
    std::array<uint8_t, EeBufferSize> EeBuffer{};
    int EeAddress = 0;
    int EeLength = 0;
    int EeCapacity = 0;
    std::atomic<int> PhaseDone{0};
    std::atomic<int> TotalWeight{-1};
    std::atomic<int> PhaseCount{0};
    std::array<std::atomic<int>, 7> PhaseWeight{};
    std::array<std::atomic<int>, 7> PhaseStart{};
    std::atomic<int> Result{-1};
    char ErrorDetail[TextSize] = {};
    char ErrorText[TextSize] = {};
    std::string FileName;
    // The EEPROM status texts are formatted here; StatusText points at it.
    char EeStatusText[TextSize] = {};

    // ---- EEPROM descriptors ----
    int EeAccess = 0; // 1 single bytes offered, 2 EEPROM transfers offered
    int EeMethod = 0;
    int EeSize = 0;
    // This channel's copy of the TWI register set, so a transfer keeps its
    // registers even when another unit is classified meanwhile.
    TwiRegisterSet Twi{0x35, 0x70, 0x73, 0x74};

    // ---- head record ----
    AVR_DESCRIPTOR AvrDescriptor;
    EXT_DESCRIPTOR ExtDescriptor;
    INFO_BLOCK Info;
    int Family = familyAvr;
    std::array<uint8_t, 16> Fuses{};
    uint8_t Locked = 1;
    uint8_t FuseErrors = 0;
    int TableStatus = -1;
    int InfoStatus = -1;
    int FusesRead = -1;
    int CommandSet = -1;
    char CpuName[HeadTextSize] = {};
    char HwName[HeadTextSize] = {};
    char HwPatterns[HeadTextSize] = {};
    uint8_t HwCustomer = 0xFF;
    int PageSize = -1;
    int TopAddress = 0;
    int BootStart = 0;

private:
    void SetLinkMessage(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void AppendLinkMessage(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    int RunSequenced(int op);
    bool PhaseFailed(int outcome, const char* failureText, int result = 2);
    void SetWeights(int count, std::initializer_list<int> weights);
    int WaitSync();
    int PostFileOperation(int op, const std::string* fileName);
};

// Bounded text copy into a fixed buffer, always terminated.
void CopyText(char* dest, const char* src, size_t capacity = TextSize);
