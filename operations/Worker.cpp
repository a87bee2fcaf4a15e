#include "link/TKZchan.h"
#include "package/RunValues.h"

#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <string>

static const char* Text(const std::string& s) { return s.c_str(); }
[[maybe_unused]] static const char* Text(const char* s) { return s; }

// ---- posting (window thread) ----

int CTKZchan::PostFileOperation(int op, const std::string* fileName) {
    if (!workerThread.Running()) return 2;
    if (Busy.load(std::memory_order_acquire)) return 1;
    if (fileName) FileName = *fileName;
    Operation.store(op);
    TotalWeight.store(-1);
    Step.store(0);
    PhaseCount.store(0);
    Busy.store(1, std::memory_order_release);
    return 0;
}

int CTKZchan::PostReadHead() { return PostFileOperation(opReadHead, nullptr); }
int CTKZchan::PostUpload(const std::string& fileName) { return PostFileOperation(opUpload, &fileName); }
int CTKZchan::PostDownload(const std::string& fileName) { return PostFileOperation(opDownload, &fileName); }

int CTKZchan::PostReadEe(int address, int length, const std::string& fileName) {
    if (!workerThread.Running()) return 2;
    if (Busy.load(std::memory_order_acquire)) return 1;
    EeAddress = address;
    EeLength = length;
    return PostFileOperation(opReadEe, &fileName);
}

int CTKZchan::PostWriteEe(int address, int length, const std::string& fileName) {
    if (!workerThread.Running()) return 2;
    if (Busy.load(std::memory_order_acquire)) return 1;
    EeAddress = address;
    EeLength = length;
    return PostFileOperation(opWriteEe, &fileName);
}

int CTKZchan::WaitSync() {
    while (Busy.load(std::memory_order_acquire)) {
        if (!Connected.load(std::memory_order_acquire)) return 4;
        platform::SleepMs(1);
    }
    return Result.load() != 0 ? 3 : 0;
}

int CTKZchan::ReadByteSync(int address, uint8_t& value) {
    if (!workerThread.Running()) return 2;
    if (Busy.load(std::memory_order_acquire)) return 1;
    ByteAddress = address;
    Operation.store(opReadByte);
    Busy.store(1, std::memory_order_release);
    int s = WaitSync();
    if (s == 0) value = static_cast<uint8_t>(ByteValue.load() & 0xFF);
    return s;
}

int CTKZchan::WriteByteSync(int address, int value) {
    if (!workerThread.Running()) return 2;
    if (Busy.load(std::memory_order_acquire)) return 1;
    ByteAddress = address;
    ByteValue.store(value & 0xFF);
    Operation.store(opWriteByte);
    Busy.store(1, std::memory_order_release);
    return WaitSync();
}

int CTKZchan::WriteBlockSync(int address, const uint8_t* bytes, int length) {
    if (!workerThread.Running()) return 2;
    if (Busy.load(std::memory_order_acquire)) return 1;
    if (address < 0 || length < 0 || length > 255 || (length > 0 && !bytes)) return 3;
    EeAddress = address;
    EeLength = length;
    BlockSource = bytes;
    Operation.store(opWriteBlock);
    Busy.store(1, std::memory_order_release);
    return WaitSync();
}

int CTKZchan::ProgressQuery(int& total, int& phase) const {
    total = 0;
    phase = 0;
    if (!Busy.load(std::memory_order_acquire)) return 1;
    if (!Connected.load(std::memory_order_acquire)) return 2;
    const int weight = TotalWeight.load(std::memory_order_acquire);
    const int count = PhaseCount.load();
    if (weight != -1 && count != 0 && weight > 0) {
        int k = Step.load() / 2;
        if (k > 6) k = 6;
        const int start = k == 0 ? 0 : PhaseStart[k].load();
        const int done = PhaseDone.load();
        total = static_cast<int>((static_cast<long long>(start) + done) * 1000 / weight);
        const int pw = PhaseWeight[k].load();
        phase = pw == 0 ? 0 : static_cast<int>(static_cast<long long>(done) * 1000 / pw);
    }
    return 0;
}

// ---- worker thread ----

void CTKZchan::WorkerMain() {
    platform::SeedRandom(static_cast<unsigned>((static_cast<uint64_t>(platform::NowSeconds()) + SeedSalt) % 32767));
    while (!StopRequest.load(std::memory_order_acquire)) WorkerPass();
}

// `count` phases make the total; an upload's finish phase lies outside it.
void CTKZchan::SetWeights(int count, std::initializer_list<int> weights) {
    int k = 0;
    for (int w : weights) {
        if (k >= 7) break;
        PhaseWeight[k++].store(w);
    }
    PhaseStart[0].store(0);
    for (int i = 1; i <= count && i < 7; ++i) PhaseStart[i].store(PhaseStart[i - 1].load() + PhaseWeight[i - 1].load());
    int total = 0;
    for (int i = 0; i < count; ++i) total += PhaseWeight[i].load();
    PhaseCount.store(count);
    TotalWeight.store(total, std::memory_order_release);
}

// Applies the failure rule to a phase outcome; true when the operation ended.
bool CTKZchan::PhaseFailed(int outcome, const char* failureText, int result) {
    if (outcome != 2) ++RetryCount;
    if (RetryCount <= 3 && outcome != 2) return false;
    Result.store(result);
    CopyText(ErrorDetail, LinkMessage);
    CopyText(ErrorText, failureText);
    Busy.store(0, std::memory_order_release);
    return true;
}

void CTKZchan::WorkerPass() {
    if (StopRequest.load(std::memory_order_acquire)) return;
    if (!Connected.load(std::memory_order_acquire)) {
        StatusText.store("Connecting TKZ");
        ConnectStep();
    }
    if (Connected.load(std::memory_order_acquire) && !Busy.load(std::memory_order_acquire)) {
        platform::SleepMs(100);
        CheckLink();
    }
    if (!Busy.load(std::memory_order_acquire)) return;
    if (!Connected.load(std::memory_order_acquire)) return;

    const int op = Operation.load();
    auto finish = [this](int result) {
        Result.store(result);
        Busy.store(0, std::memory_order_release);
    };
    switch (op) {
    case opReadByte:
        if (SetAddress(static_cast<uint32_t>(ByteAddress)) != 0) return finish(3);
        if (SendCommand(0x03) != lsOk || SendCommand(0x0D) != lsOk) return finish(4);
        ByteValue.store(ReceiveData[0]);
        return finish(0);
    case opWriteByte:
        if (SetAddress(static_cast<uint32_t>(ByteAddress)) != 0) return finish(3);
        return finish(SendCommandByte(0x0C, static_cast<uint8_t>(ByteValue.load())) == lsOk ? 0 : 4);
    case opWriteBlock: {
        int s = SendCommandByte(0x0A, 0xA0);
        if (s != lsOk) return finish(s);
        const long long limit = static_cast<long long>(image.size) + 48;
        if (EeAddress + static_cast<long long>(EeLength) > limit) EeLength = static_cast<int>(limit - EeAddress);
        // Nothing left to write: an empty frame would put a stray 0 byte in flash.
        if (EeAddress >= limit || EeLength <= 0) return finish(0);
        if (Family == familySh2) SetReadTimeout(220);
        int w = WriteBlockAt(static_cast<uint32_t>(EeAddress), BlockSource, EeLength);
        if (Family == familySh2) SetReadTimeout(500);
        return finish(w != 0 ? 1 : 0);
    }
    case opReadHead:
    case opUpload:
    case opDownload:
    case opReadEe:
    case opWriteEe:
        RunSequenced(op);
        return;
    default:
        // An unknown request must not hang the window forever.
        CopyText(ErrorText, "Unknown operation");
        ErrorDetail[0] = 0;
        return finish(2);
    }
}

static bool RangeFitsBuffer(int address, int length) {
    return address >= 0 && length >= 0 && length <= EeBufferSize;
}

// Runs the steps of a sequenced operation; returns when the pass ends.
int CTKZchan::RunSequenced(int op) {
    auto stopped = [this] { return StopRequest.load(std::memory_order_acquire) != 0; };
    auto done = [this](int result) {
        Result.store(result);
        Busy.store(0, std::memory_order_release);
    };
    auto fail = [this](int result, const char* detail, const char* text) {
        Result.store(result);
        CopyText(ErrorDetail, detail);
        CopyText(ErrorText, text);
        Busy.store(0, std::memory_order_release);
    };

    if (Step.load() == 0) {
        RetryCount = 0;
        Step.store(1);
    }
    if (Step.load() == 1) {
        StatusText.store("Read Head");
        int outcome = ReadHead();
        if (outcome != 0) {
            PhaseFailed(outcome, "Read Head - comunication failed...", 1);
            return 0;
        }
        Step.store(2);
    }

    for (;;) {
        const int step = Step.load();
        if (op == opReadHead && step == 2) {
            done(0);
            return 0;
        }
        if (step % 2 == 0) {
            RetryCount = 0;
            PhaseDone.store(0);
            Step.store(step + 1);
            continue;
        }
        switch (op * 100 + step) {
        // ---- upload ----
        case opUpload * 100 + 3: {
            StatusText.store("Load HEX");
            image.addressLimit = (Family == familySh2) ? 0xFFFFFFFFu : 0x100000u;
            if (LoadHex(image, FileName) != 0) {
                fail(3, Text(image.message), "HEX lodaing - failed...");
                return 0;
            }
            PageHex(image, PageSize);
            const int s4 = image.pageSize / 4, p = image.pageCount, u = image.usedPages;
            const int verify = CommandSet == 0 ? (s4 + 3) * p : 3 * p + s4;
            SetWeights(6, {20, 10, 10, (s4 + 9) * u + 5 * (p - u), verify, CommandSet != 0 ? 10 : 1, 10});
            Step.store(4);
            break;
        }
        case opUpload * 100 + 5: {
            StatusText.store("Lock sign of BOOT");
            int o = LockBootSign();
            if (o != 0) {
                PhaseFailed(o, "Boot Lock - comunication failed, UNFINISHED...");
                return 0;
            }
            VerifyFailCount = 0;
            Step.store(6);
            break;
        }
        case opUpload * 100 + 7: {
            StatusText.store("Uploading firmware");
            int o = UploadFirmware();
            if (stopped()) return 0;
            if (o != 0) {
                PhaseFailed(o, "Uploading - comunication failed, UNFINISHED...");
                return 0;
            }
            Step.store(SkipVerify ? 10 : 8);
            break;
        }
        case opUpload * 100 + 9: {
            StatusText.store("Veryfying firmware");
            int o = CommandSet == 0 ? VerifyBasic() : VerifyAdvanced();
            if (stopped()) return 0;
            if (o == -1) {
                if (++VerifyFailCount > 1)
                    fail(2, "", "Verifying - doesn't match (repeatly), UNFINISHED...");
                Step.store(6);
                return 0;
            }
            if (o != 0) {
                PhaseFailed(o, "Verifying - comunication failed, UNFINISHED...");
                return 0;
            }
            Step.store(10);
            break;
        }
        case opUpload * 100 + 11: {
            if (Family == familyDsPic || Family == familySh2) {
                Step.store(12);
                return 0;
            }
            StatusText.store("LOCK processor");
            int o = LockFuses();
            if (o != 0) {
                PhaseFailed(o, "Locking fuses - comunication failed, UNFINISHED...");
                return 0;
            }
            Step.store(12);
            break;
        }
        case opUpload * 100 + 13: {
            StatusText.store("Finish BOOT");
            int o = FinishBoot();
            if (stopped()) return 0;
            if (o != 0) {
                PhaseFailed(o, "Finish - comunication failed, PROPABLY UNFINISHED...");
                return 0;
            }
            done(0);
            return 0;
        }
        // ---- download ----
        case opDownload * 100 + 3:
            SetWeights(4, {20, 0, (image.pageSize / 4 + 3) * image.pageCount, 10});
            Step.store(4);
            break;
        case opDownload * 100 + 5: {
            StatusText.store("Downloading data");
            int o = DownloadFirmware();
            if (stopped()) return 0;
            if (o != 0) {
                PhaseFailed(o, "Downloading - comunication failed...");
                return 0;
            }
            Step.store(6);
            break;
        }
        case opDownload * 100 + 7: {
            StatusText.store("Store HEX");
            if (Family == familySh2 && image.size >= 4096) {
                // The unit keeps the reset vector in its info block; put it back
                // and clear the block so the file holds the application only.
                for (int i = 0; i < 8; ++i) image.data[i] = image.data[4052 + i];
                for (int i = 4028; i < 4096; ++i) image.data[i] = 0xFF;
            }
            if (StoreHex(image, FileName) != 0)
                fail(2, Text(image.message), "Storing HEX file - storing failed...");
            else
                done(0);
            return 0;
        }
        // ---- EEPROM read ----
        case opReadEe * 100 + 3:
            if (!RangeFitsBuffer(EeAddress, EeLength)) {
                fail(2, "range does not fit the EEPROM buffer", "Downloading EE - comunication failed...");
                return 0;
            }
            SetWeights(4, {20, 0, EeLength, 10});
            Step.store(4);
            break;
        case opReadEe * 100 + 5: {
            std::snprintf(EeStatusText, sizeof EeStatusText, "Downloading EE <0x%04x-0x%04x>", EeAddress,
                          EeAddress + EeLength - 1);
            StatusText.store(EeStatusText);
            int o = ReadEeprom();
            if (stopped()) return 0;
            if (o != 0) {
                PhaseFailed(o, "Downloading EE - comunication failed...");
                return 0;
            }
            Step.store(6);
            break;
        }
        case opReadEe * 100 + 7: {
            StatusText.store("Store BIN");
            // Written beside the target and renamed over it, so a failed write
            // never leaves the old file cut short.
            const std::string temp = FileName + ".tmp";
            std::ofstream out(temp, std::ios::binary | std::ios::trunc);
            if (!out) {
                fail(2, "can't open file", "Storing BIN file - storing failed...");
                return 0;
            }
            out.write(reinterpret_cast<const char*>(EeBuffer.data()), EeLength);
            out.close();
            if (!out || std::rename(temp.c_str(), FileName.c_str()) != 0) {
                std::remove(temp.c_str());
                fail(2, "can't open file", "Storing BIN file - storing failed...");
                return 0;
            }
            done(0);
            return 0;
        }
        // ---- EEPROM write ----
        case opWriteEe * 100 + 3: {
            std::ifstream in(FileName, std::ios::binary);
            if (!in) {
                fail(2, "can't open file", "Loading BIN file - failed...");
                return 0;
            }
            in.seekg(0, std::ios::end);
            const std::streamoff size = in.tellg();
            if (!in || size < 0) {
                fail(2, "can't read file", "Loading BIN file - failed...");
                return 0;
            }
            EepromKind(); // capacity of the unit whose head was just read
            long long n = size < EeCapacity ? size : EeCapacity;
            if (EeLength > n) EeLength = static_cast<int>(n);
            if (!RangeFitsBuffer(EeAddress, EeLength)) {
                fail(2, "range does not fit the EEPROM buffer", "Loading BIN file - failed...");
                return 0;
            }
            in.seekg(0);
            in.read(reinterpret_cast<char*>(EeBuffer.data()), EeLength);
            if (!in) {
                fail(2, "can't read file", "Loading BIN file - failed...");
                return 0;
            }
            SetWeights(3, {20, 20, EeLength});
            Step.store(4);
            break;
        }
        case opWriteEe * 100 + 5: {
            std::snprintf(EeStatusText, sizeof EeStatusText, "Uploading EE <0x%04x-0x%04x>", EeAddress,
                          EeAddress + EeLength - 1);
            StatusText.store(EeStatusText);
            int o = WriteEeprom();
            if (stopped()) return 0;
            if (o != 0) {
                PhaseFailed(o, "Uploading EE - comunication failed...");
                return 0;
            }
            done(0);
            return 0;
        }
        default:
            fail(2, "", "Unknown operation step");
            return 0;
        }
    }
}
