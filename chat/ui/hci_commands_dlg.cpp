/*
 * Runs the dialog that lists the entries of the HCI command file and sends the chosen one. exec
 * reloads the file each time it runs. If loading fails, a box is shown and a reject is queued, so
 * the modal loop starts and ends at once. Send checks that a row is selected, parses its hex text,
 * and hands only a whole HCI command to the facade set by SetTransport.
 */
#include "chat/ui/hci_commands_dlg.h"

#include <QListWidget>
#include <QPushButton>
#include <QTimer>

#include "chat/ui/dialog_units.h"
#include "chat/ui/message_boxes.h"
#include "packets/pdu.h"
#include "transports/core/transport_facade.h"

// Sizes are in dialog units, so the layout scales with the font. Close, id 1, is the default
// button, so Enter closes the dialog. Send has auto-default off, so taking focus does not make it
// the default.
CHciCommandsDlg::CHciCommandsDlg(QWidget* parent) : QDialog(parent) {
    setWindowTitle("HCI commands");
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    DialogUnits du(this);
    setFixedSize(du.x(186), du.y(50));
    list_ = du.place(new QListWidget(this), 1027, 7, 7, 112, 36);
    auto* send = du.place(new QPushButton("Send", this), 1013, 129, 7, 50, 14);
    send->setAutoDefault(false);
    connect(send, &QPushButton::clicked, this, &CHciCommandsDlg::OnSend);
    auto* close = du.place(new QPushButton("Close", this), 1, 129, 29, 50, 14);
    close->setDefault(true);
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
}

void CHciCommandsDlg::OnInitDialog() {
    // Both are cleared first, so running the dialog again reloads the file instead of adding to
    // what was already listed.
    list_->clear();
    entries_.clear();
    HciCommandFileLoad load = load_hci_command_file(kHciCommandFileName);
    if (!load.ok) {
        message_box(this, QString::fromStdString(load.problem), "File Error",
                    platform::MESSAGE_BOX_STOP);
        close_at_once_ = true;
        return;
    }
    entries_ = std::move(load.entries);
    for (const auto& entry : entries_)
        list_->addItem(QString::fromStdWString(entry.name));
    // The counted form is chosen from dropped and dropped_at_least: exactly 1 gives "1 more is
    // not", and 3 gives "3 more are not".
    if (load.dropped > 0)
        message_box(this,
                    QString("%1 is longer than %2 bytes: only the entries within them are listed; "
                            "%3%4 more %5 not.")
                        .arg(kHciCommandFileName)
                        .arg(kHciCommandFileLimit)
                        .arg(load.dropped_at_least ? "at least " : "")
                        .arg(load.dropped)
                        .arg(load.dropped == 1 && !load.dropped_at_least ? "is" : "are"),
                    "Warning");
}

int CHciCommandsDlg::exec() {
    OnInitDialog();
    // The reject is queued, not called, because it must land inside QDialog::exec's loop for exec
    // to return Rejected.
    if (close_at_once_)
        QTimer::singleShot(0, this, &QDialog::reject);
    return QDialog::exec();
}

void CHciCommandsDlg::OnSend() {
    const int sel = list_->currentRow();
    // currentRow can stay set while nothing is selected, so the item's own selection is checked
    // too.
    if (sel < 0 || sel >= static_cast<int>(entries_.size()) || !list_->currentItem() ||
        !list_->currentItem()->isSelected())
        return;
    auto packet = parse_hex_packet(entries_[static_cast<size_t>(sel)].hex);
    if (!packet || !is_hci_command(*packet)) {
        message_box(this, "Malformed HCI packet.", "Error", platform::MESSAGE_BOX_STOP);
        return;
    }
    // Entries are HCI commands, so they go out on the command channel.
    if (facade_)
        facade_->send_bytes(PDU_CHANNEL_HCI, packet->data(), static_cast<int>(packet->size()),
                            true);
}
