// Writing and sending a message from the windows.
#include "compose_and_send.h"

#include <unistd.h>

#include "data_tree.h"
#include "desk_seams.h"
#include "file_helpers.h"
#include "fm_ayt_flop.h"
#include "fm_groups.h"
#include "fm_long_proc.h"
#include "fm_msg1.h"
#include "media_register.h"

namespace {

// A zero own ID in the list falls back to readSelfID.
int32_t ownIdOf(const o_trobList& objects) {
    return objects.ownID() != 0 ? objects.ownID() : readSelfID();
}

std::string ownNameOf(const o_trobList& objects) {
    const int32_t own = ownIdOf(objects);
    // The "Добавить" seam removes the own object from the list, so it may be missing here. The
    // full list is then loaded to find its name.
    if (const o_io* o = objects.itemByID(own)) return o->name;
    o_trobList all;
    all.loadAll(true);
    return all.ownName();
}

// Deletes the temporary archive whatever way the send ends.
struct TempArchive {
    std::string path;
    // The destructor runs on every return once an archive has been built. An empty path means
    // there is nothing to delete.
    ~TempArchive() {
        if (!path.empty()) ::unlink(path.c_str());
    }
};

}  // namespace

bool ComposeAndSend(QWidget* parent, o_msh& msg, const o_trobList& objects,
                    const std::string& file, const std::vector<Addressee>* preset) {
    TFm_msg1 dialog(parent);
    std::vector<std::string> files;
    if (!file.empty()) files.push_back(file);
    const int32_t ownID = ownIdOf(objects);
    TempArchive archive;
    std::string attachment;
    bool fromRemovable = false;
    RemovableDrive drive;
    int how = 0;
    std::vector<Addressee> addressees;
    bool circular = false;
    // The dialog repeats until it is confirmed with an addressee or as a circular. A cancel on any
    // pass returns false.
    for (;;) {
        dialog.setup(msg, objects, ownID, files, preset);
        if (deskDialogs().execDialog(&dialog) != QDialog::Accepted) return false;
        files = dialog.attachments();
        addressees = dialog.addressees();
        circular = dialog.circular();
        // When the dialog is shown again, it gets the addressees and files chosen on the last
        // pass.
        preset = &addressees;

        // These are reset on each pass, so an archive list or size left from an earlier pass never
        // reaches this one.
        msg.attachedList.clear();
        msg.unpackedSize = 0;
        attachment.clear();
        fromRemovable = false;
        if (files.size() == 1) {
            attachment = files.front();
            // A single file is sent as it is, without an archive.
            fromRemovable = removableDriveOf(attachment, drive);
        } else if (files.size() > 1) {
            const std::string temp = tempDir();
            if (temp.empty()) {
                deskDialogs().inform(parent, "Ошибка", "Ошибка: не определен временный каталог");
                return false;
            }
            forceDirs(temp);
            archive.path = joinPath(temp, freeFileName(temp, ".zip"));
            msg.attachedList = attachmentListText(files);
            int64_t total = 0;
            // fromRemovable starts true and stays true only if every file is on a removable drive.
            // removableDriveOf runs for each file, so drive ends up holding the last file's drive.
            fromRemovable = true;
            for (const std::string& f : files) {
                total += std::max<int64_t>(0, fileSize(f));
                fromRemovable = removableDriveOf(f, drive) && fromRemovable;
            }
            // The total of the files before packing is capped at INT32_MAX to fit the int32 field.
            msg.unpackedSize = static_cast<int32_t>(std::min<int64_t>(total, INT32_MAX));
            std::string err;
            // On failure TempArchive removes the archive when the function returns.
            if (!longBuildArchive(parent, archive.path, files, err)) return false;
            attachment = archive.path;
        }
        how = dialog.readInto(msg);
        dialog.noteConfirmedTitle();
        if (addressees.empty() && !circular) {
            deskDialogs().inform(parent, "Ошибка", "Не указан адрес");
            ::unlink(archive.path.c_str());
            archive.path.clear();
            continue;
        }
        break;
    }

    msg.sourObj = ownNameOf(objects);
    msg.attachedName = attachment.empty() ? std::string() : fileNameOf(attachment);
    msg.senderFlop.clear();
    if (fromRemovable) {
        auto ask = [parent](const std::string& q) {
            return deskDialogs().ask(parent, "Запрос подтверждения", qs(q));
        };
        // Refusing the question about an unregistered medium cancels the send. Otherwise
        // senderFlop holds the owner of the medium or the unregistered-medium note.
        if (!mediumNoteFor(drive.mountPoint, ask, msg.senderFlop)) return false;
    }
    // This is the size of the file actually sent, which is the archive when there are several
    // files, clamped into int32.
    msg.attachedSize = attachment.empty()
                           ? 0
                           : static_cast<int32_t>(std::clamp<int64_t>(fileSize(attachment), 0,
                                                                      INT32_MAX));
    msg.tmSend = nowDateTime();
    QueueJob job = [parent](o_msh& m, const Destination& d, const std::string& a, int h,
                            std::string& err) { return longQueueMessage(parent, m, d, a, h, err); };
    SendReport report = sendCopies(msg, addressees, circular, objects, attachment, how, job,
                                   [parent](const std::string&) {
                                       deskDialogs().inform(parent, "Ошибка", "Указан неверный адрес");
                                   });
    // The result is true when at least one copy was queued, even if others failed or some names
    // were unknown.
    return report.written > 0;
}

bool ReplyTo(QWidget* parent, const o_msh& original) {
    o_trobList all;
    all.loadAll(true);
    // A reply cannot be written without the own object.
    if (all.own() == nullptr) {
        deskDialogs().inform(parent, "Ошибка", "Ошибка: не указан собственный объект");
        return false;
    }
    o_msh reply;
    prepareReply(original, reply);
    return ComposeAndSend(parent, reply, all);
}

void registerComposition() {
    DeskSeams& seams = deskSeams();
    seams.compose = [](QWidget* parent, o_trobList&) {
        // "Добавить": every object but the own one, as the lists have just reloaded them.
        o_trobList others;
        // The passed list is ignored. The objects are reloaded, and the own object is removed so
        // it is not offered as an addressee.
        others.loadAll(true);
        const int32_t ownID = others.ownID();
        const int own = others.indexOfID(ownID);
        if (own >= 0) others.deleteAt(own);
        o_msh msg;
        return ComposeAndSend(parent, msg, others);
    };
    seams.reply = [](QWidget* parent, const o_msh& msg, o_trobList&) { return ReplyTo(parent, msg); };
    seams.forms["Fm_Groups"] = [](QWidget* parent) -> QWidget* { return new TFm_Groups(parent); };
    seams.forms["Fm_aytFlop"] = [](QWidget* parent) -> QWidget* { return new TFm_aytFlop(parent); };
}
