#include "chat/ui/parlet2_app.h"

#include <QPainter>
#include <QPixmap>

#include "chat/ui/choice_tree_dlg.h"
#include "chat/ui/parlet2_dlg.h"
#include "transports/choice/transport_choice.h"

TransportConfigHandle choose_transport(ChoicePath* chosen, QPoint* where) {
    ChoiceNodePtr root = get_transport_root();
    std::vector<std::string> registry_path = protocol_registry_path();
    ChoicePath path = run_protocol_dialog(root, registry_path, where);
    if (path == cancel_sentinel())
        return {};
    if (chosen)
        *chosen = path;
    TransportConfigResult result = make_transport_config(path);
    if (!result.ok)
        return {};
    return TransportConfigHandle(result);
}

int InitInstance() {
    ChoicePath path;
    QPoint where;
    TransportConfigHandle handle = choose_transport(&path, &where);
    if (handle.IsNull())
        return 0;
    CChatEngine* engine = create_chat_engine(&handle);
    {
        CParlet2Dlg dialog(engine);
        // Two copies side by side are told apart by their paths, and each
        // stays where its chooser was put.
        dialog.ShowChoicePath(path);
        dialog.move(where);
        dialog.exec();
        // The engine resets the chip and stops its threads before the
        // dialog, and last the configuration, go.
        dialog.Detach();
        delete engine;
    }
    return 0;
}

QIcon parlet_icon() {
    QIcon icon;
    for (int size : {16, 32, 48, 64}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        p.setBrush(QColor(0x1f, 0x4e, 0x9c));
        p.setPen(Qt::NoPen);
        p.drawRoundedRect(QRectF(0, 0, size, size), size / 5.0, size / 5.0);
        // Two speech bubbles: a chat between two hosts.
        p.setBrush(Qt::white);
        p.drawEllipse(QRectF(size * 0.12, size * 0.18, size * 0.5, size * 0.38));
        p.setBrush(QColor(0x9c, 0xd3, 0xff));
        p.drawEllipse(QRectF(size * 0.38, size * 0.46, size * 0.5, size * 0.38));
        p.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}
