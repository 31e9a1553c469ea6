#pragma once
// Sends hand-written packets from parlet.hci in the current directory: the
// file's entry names are listed, and "Send" hands the selected entry's bytes
// to the transport as one packet.
#include <QDialog>
#include <vector>

#include "chat/hci_command_file.h"

class QListWidget;
class TransportFacadeBase;

class CHciCommandsDlg : public QDialog {
  public:
    explicit CHciCommandsDlg(QWidget* parent = nullptr);

    void SetTransport(TransportFacadeBase* facade) { facade_ = facade; }
    // Reads the file and fills the list; when the file is missing the box is
    // shown and the dialog closes as soon as it runs.
    void OnInitDialog();
    void OnSend();
    int exec() override;

    QListWidget* List() const { return list_; }

  private:
    QListWidget* list_;
    TransportFacadeBase* facade_ = nullptr;
    std::vector<HciCommandEntry> entries_;
    bool close_at_once_ = false;
};
