// A stand-in for the transfers of transfers.h, one at a time: queueTransfer only notes the request,
// and finishTransfer runs it through the one download worker (downloadCurrentFile and the
// transfer globals) on a kept thread. Nothing runs ahead; the run's side of fetching ahead is
// exercised all the same. Replaced by the download layer's own implementation.
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "app/dialog.h"
#include "app/thread_start.h"
#include "download/build_settings.h"
#include "download/download_worker.h"
#include "download/part_file.h"
#include "download/transfer_state.h"
#include "download/transfers.h"
#include "download/url_encode.h"

namespace {

// The worker's own box is not shown: the contract leaves it to the run, which
// is told why in the outcome.
class BoxCatcher final : public DialogBackend {
  public:
    void setItemText(int, const std::string&) override {}
    void sendItemMessage(int, unsigned, std::uintptr_t, std::intptr_t) override {}
    void endDialog(int) override {}
    void showMessageBox(const std::string& text, const std::string&, unsigned) override {
        caught = true;
        failure = WriteFailure::IN_USE;
        for (WriteFailure reason : {WriteFailure::ACCESS_DENIED, WriteFailure::NAME_TOO_LONG,
                                    WriteFailure::NOT_A_FOLDER, WriteFailure::FOLDER_IN_THE_WAY,
                                    WriteFailure::DISK_FULL, WriteFailure::READ_ONLY_DISK}) {
            const std::string words = cannotWriteReason(reason);
            if (text.size() >= words.size() &&
                text.compare(text.size() - words.size(), words.size(), words) == 0) {
                failure = reason;
            }
        }
    }
    bool caught = false;
    WriteFailure failure = WriteFailure::IN_USE;
};

struct Noted {
    TransferRequest request;
    bool ended = false;
    TransferOutcome outcome;
};

// Never destroyed: the kept thread waits on it when the process exits.
struct Shared {
    std::mutex lock;
    std::condition_variable handed;
    std::condition_variable finished;
    unsigned transfersHanded = 0;  // under lock
    bool stoppedAll = false;       // under lock
    bool inFlight = false;         // under lock
    std::string inFlightDownload;  // under lock
    std::string inFlightValidator;
};
Shared& shared = *new Shared;
std::mutex& lock = shared.lock;
std::condition_variable& handed = shared.handed;
std::condition_variable& finished = shared.finished;
unsigned& transfersHanded = shared.transfersHanded;
bool& stoppedAll = shared.stoppedAll;
bool& inFlight = shared.inFlight;
std::string& inFlightDownload = shared.inFlightDownload;
std::string& inFlightValidator = shared.inFlightValidator;
bool workerRunning = false;  // the run's thread only
TransferId lastId = 0;
std::map<TransferId, Noted>& noted = *new std::map<TransferId, Noted>;  // the run's thread only

void serve(void*) {
    unsigned served = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> held(lock);
            handed.wait(held, [&] { return transfersHanded != served; });
        }
        ++served;
        downloadCurrentFile(nullptr);
        { const std::lock_guard<std::mutex> held(lock); }
        finished.notify_one();
    }
}

TransferOutcome stoppedOutcome() {
    TransferOutcome outcome;
    outcome.stopped = true;
    outcome.failure = "stopped: the window closed";
    return outcome;
}

TransferOutcome run(const TransferRequest& request) {
    {
        const std::lock_guard<std::mutex> held(lock);
        if (stoppedAll) {
            return stoppedOutcome();
        }
        inFlight = true;
        inFlightDownload = request.downloadPath;
        inFlightValidator = request.validatorPath;
    }
    if (!workerRunning) {
        workerRunning = startDetachedThread(serve, nullptr);
    }
    TransferOutcome outcome;
    if (!workerRunning) {
        outcome.failure = "no download thread";
    } else {
        currentFile = request.name;
        currentUrl = request.url;
        currentDownloadPath = request.downloadPath;
        currentValidatorPath = request.validatorPath;
        currentBodyLimitBytes = request.bodyLimitBytes;
        static BoxCatcher& catcher = *new BoxCatcher;
        catcher.caught = false;
        DialogBackend* host = currentMessageBoxHost();
        setMessageBoxHost(&catcher);
        downloadDone.store(false, std::memory_order_relaxed);
        {
            const std::lock_guard<std::mutex> held(lock);
            ++transfersHanded;
        }
        handed.notify_one();
        {
            std::unique_lock<std::mutex> held(lock);
            finished.wait(held, [] { return downloadDone.load(std::memory_order_acquire); });
        }
        setMessageBoxHost(host);
        outcome = currentTransferOutcome;
        if (catcher.caught) {
            outcome.writeFailure = catcher.failure;
        }
    }
    const std::lock_guard<std::mutex> held(lock);
    inFlight = false;
    if (stoppedAll) {
        return stoppedOutcome();
    }
    return outcome;
}

}  // namespace

TransferId queueTransfer(TransferRequest request) {
    Noted entry;
    entry.request = std::move(request);
    {
        const std::lock_guard<std::mutex> held(lock);
        if (stoppedAll) {
            entry.ended = true;
            entry.outcome = stoppedOutcome();
        }
    }
    // After a stall the worker itself fails at once, asking nothing.
    noted.emplace(++lastId, std::move(entry));
    return lastId;
}

// Shown is started: here it runs to its end at once.
void showTransfer(TransferId id) {
    const auto found = noted.find(id);
    if (found != noted.end() && !found->second.ended) {
        found->second.outcome = run(found->second.request);
        found->second.ended = true;
    }
}

bool transferEnded(TransferId id, unsigned /*timeoutMs*/) {
    const auto found = noted.find(id);
    return found == noted.end() || found->second.ended;
}

TransferOutcome finishTransfer(TransferId id) {
    showTransfer(id);
    const auto found = noted.find(id);
    if (found == noted.end()) {
        return stoppedOutcome();
    }
    TransferOutcome outcome = std::move(found->second.outcome);
    noted.erase(found);
    return outcome;
}

void dropTransfer(TransferId id) {
    noted.erase(id);
}

void stopAllTransfers() {
    const std::lock_guard<std::mutex> held(lock);
    stoppedAll = true;
    // A part without its validator could never be continued: it goes.
    if (inFlight && (inFlightValidator.empty() || partFileLength(inFlightValidator) < 0)) {
        removeIfFile(inFlightDownload);
    }
}

TransferOutcome fetchNow(TransferRequest request) {
    return finishTransfer(queueTransfer(std::move(request)));
}

std::string transferUrl(const std::string& name) {
    return buildSettings().baseUrl + percentEncodeName(name);
}
