// The progress window and the two long jobs of composing: writing a queue file and packing.
#include "fm_long_proc.h"

#include <QApplication>
#include <QEventLoop>
#include <QVBoxLayout>
#include <unistd.h>

#include "date_time.h"
#include "desk_seams.h"
#include "file_helpers.h"
#include "zip_archive.h"

// Delay in milliseconds between run() arming Timer1 and the job starting. It is shared by every
// window, so a change affects all later runs.
int TFmLongProc::startDelayMs = 1000;

TFmLongProc::TFmLongProc(QWidget* parent) : QDialog(parent) {
    setObjectName("FmLongProc");
    setWindowTitle("Подождите, пожалуйста...");
    setModal(true);
    auto* lay = new QVBoxLayout(this);
    Label1 = new QLabel(this);
    Label1->setObjectName("Label1");
    Label1->setMinimumWidth(360);
    Label1->setAlignment(Qt::AlignCenter);
    lay->addWidget(Label1);
    BtnCancel = new QPushButton("Отмена", this);
    BtnCancel->setObjectName("BtnCancel");
    lay->addWidget(BtnCancel, 0, Qt::AlignHCenter);
    // Cancel only raises a flag. The running job sees it through the callback from copyProgress,
    // so a job that never asks is not stopped. The button is disabled so a second press does
    // nothing more.
    connect(BtnCancel, &QPushButton::clicked, this, [this] {
        cancelled_ = true;
        BtnCancel->setEnabled(false);
    });
    Timer1 = new QTimer(this);
    Timer1->setSingleShot(true);
    connect(Timer1, &QTimer::timeout, this, &TFmLongProc::Timer1Timer);
}

// Resets every per-run field so one window can run again, arms the single-shot timer and blocks in
// exec(). The job runs inside that loop, and exec() returns once Timer1Timer calls done(). The
// outcome and the error text are copied out only after that.
bool TFmLongProc::run(const QString& title, const Job& job, std::string& errorText) {
    job_ = job;
    ok_ = false;
    error_.clear();
    shownOnce_ = false;
    cancelled_ = false;
    BtnCancel->setEnabled(true);
    Label1->setText(title);
    Timer1->start(startDelayMs);
    exec();
    errorText = error_;
    return ok_;
}

// Runs the job once, from inside the modal loop. An empty Job counts as a failure with no text. A
// std::exception becomes a failure whose text starts with "ошибка выполнения: ". Calling done()
// ends exec() in run().
void TFmLongProc::Timer1Timer() {
    try {
        ok_ = job_ && job_(*this, error_);
    } catch (const std::exception& e) {
        ok_ = false;
        error_ = std::string("ошибка выполнения: ") + e.what();
    }
    done(ok_ ? QDialog::Accepted : QDialog::Rejected);
}

void TFmLongProc::showProgress(const QString& text) {
    Label1->setText(text);
    // The window is modal, so the only input that gets through is its own "Отмена".
    QApplication::processEvents();
}

CopyProgress TFmLongProc::copyProgress(int64_t total) {
    // The first call always redraws. Later calls redraw only when at least 500 ticks have passed
    // since the last redraw. The last block (done >= total) always redraws, so the window ends on
    // the full count. Returning false asks the copy to stop.
    return [this, total](int64_t done) {
        const uint32_t now = tickCount();
        if (!shownOnce_ || ticksSince(lastShown_, now) >= 500 || done >= total) {
            shownOnce_ = true;
            lastShown_ = now;
            showProgress(qs(copyProgressText(done, total)));
        }
        return !cancelled_;
    };
}

bool longQueueMessage(QWidget* parent, o_msh& msg, const Destination& to,
                      const std::string& attachment, int how, std::string& errorText) {
    TFmLongProc w(parent);
    // With no attachment, or a negative fileSize result, total is 0.
    int64_t total = attachment.empty() ? 0 : std::max<int64_t>(0, fileSize(attachment));
    bool ok = w.run("Подготовка сообщения к отправке",
                    [&](TFmLongProc& self, std::string& err) {
                        return queueCopy(msg, to, attachment, how, err, self.copyProgress(total));
                    },
                    errorText);
    // A copy the operator stopped is no error to report back to him.
    if (!ok && !w.cancelled()) deskDialogs().inform(parent, "Ошибка записи сообщения", qs(errorText));
    return ok;
}

bool longBuildArchive(QWidget* parent, const std::string& archive,
                      const std::vector<std::string>& files, std::string& errorText) {
    TFmLongProc w(parent);
    // Hidden because the packing loop below never reads cancelled_.
    w.BtnCancel->hide();  // the packer runs to its end
    const QString title = "Добавление файлов-приложений " + QString::number(files.size()) + " шт.";
    bool ok = w.run(title,
                    [&](TFmLongProc& self, std::string& err) {
                        ZipPacker& packer = zipPacker();
                        if (!packer.StartZip(archive, files, err)) return false;
                        // Polls the packer, shows its counts under the title, then waits 360 ms in
                        // a local loop. That loop skips user input, so the window repaints but the
                        // operator cannot act meanwhile.
                        while (packer.running()) {
                            int64_t done = 0, total = 0, base = 0;
                            packer.ZipProgress(done, total, base);
                            self.showProgress(title + "\n" + qs(zipProgressText(done, total, base)));
                            QEventLoop pause;
                            QTimer::singleShot(360, &pause, &QEventLoop::quit);
                            pause.exec(QEventLoop::ExcludeUserInputEvents);
                        }
                        // Once the packer stops running, finish reports its overall result and
                        // fills err.
                        return packer.finish(err);
                    },
                    errorText);
    if (!ok) {
        ::unlink(archive.c_str());
        deskDialogs().inform(parent, "Ошибка", "Ошибка добавления приложения\r" + qs(errorText));
    }
    return ok;
}
