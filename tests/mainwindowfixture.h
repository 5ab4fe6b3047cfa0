#pragma once
// The main window of GUI tests, shown (the tree hands out the indexes of what it
// shows), with typed access to its parts.
#include <QAction>
#include <QItemSelectionModel>
#include <QLabel>
#include <QTranslator>
#include <QtTest>

#include "app/MainWindow.h"
#include "app/VersionCheck.h"
#include "common/DataFolder.h"
#include "view/ItemModelMain.h"
#include "view/ItemModelSms.h"
#include "view/MyTreeView.h"
#include "view/WABubbleViewMgr.h"
#include "testutil.h"

// What window tests that run commands share, called once before the first window: the English
// catalogue, no daily requests, and the program left running when a dialog closes. False when the
// catalogue cannot be loaded.
inline bool prepareWindowTests() {
    auto* translator = new QTranslator(qApp);
    if (!translator->load(":/en.qm")) return false;
    QCoreApplication::installTranslator(translator);
    QApplication::setQuitOnLastWindowClosed(false);
    versioncheck::setClockForTesting([] { return qint64(1800000000); });
    return testutil::writeFile(g_lastCheckVersionTimeFilePath(), "1799999999");
}

struct ShownMainWindow {
    ShownMainWindow() {
        w.show();
        if (!QTest::qWaitForWindowExposed(&w)) qWarning("window not exposed");
    }
    MainWindow w{nullptr};
    MyTreeView* tree = w.findChild<MyTreeView*>("treeViewDS");
    MyTreeView* list = w.findChild<MyTreeView*>("treeViewSMS");
    ItemModelMain* model = qobject_cast<ItemModelMain*>(tree->model());
    ItemModelSms* sms = qobject_cast<ItemModelSms*>(list->model());
    WABubbleViewMgr* bubbles = w.findChild<WABubbleViewMgr*>();

    QString count() const { return w.findChild<QLabel*>("lbSMSCount")->text(); }
    QString chatName() const { return w.findChild<QLabel*>("lbChatName")->text(); }
    bool enabled(const char* action) const { return w.findChild<QAction*>(action)->isEnabled(); }
    void trigger(const char* action) { w.findChild<QAction*>(action)->trigger(); }

    // The child of parent showing text, or null.
    AbsTreeItemModel::_ItemNode* node(const AbsTreeItemModel::_ItemNode* parent, const QString& text) const {
        for (AbsTreeItemModel::_ItemNode* c : parent->childs)
            if (c->text == text) return c;
        return nullptr;
    }
    // The chat node of a database node whose chat has the key pk, or null.
    _ChatSessionItemNode* chat(const AbsTreeItemModel::_ItemNode* db, qint64 pk) const {
        for (AbsTreeItemModel::_ItemNode* c : db->childs)
            if (static_cast<_ChatSessionItemNode*>(c)->chat->Z_PK == pk)
                return static_cast<_ChatSessionItemNode*>(c);
        return nullptr;
    }
    AbsTreeItemModel::_ItemNode* current() const {
        return static_cast<AbsTreeItemModel::_ItemNode*>(tree->currentIndex().internalPointer());
    }
    // The first local database.
    AbsTreeItemModel::_ItemNode* db() const { return model->localDbRoot->childs.value(0); }

    void select(const AbsTreeItemModel::_ItemNode* n) { tree->setCurrentIndex(model->indexOfItemNode(n)); }
    // The first chat of the first local database, made current (its chats are listed
    // once the database has been selected).
    AbsTreeItemModel::_ItemNode* selectChat() {
        select(db());
        AbsTreeItemModel::_ItemNode* first = db()->childs.value(0);
        select(first);
        return first;
    }
    // Selects the list rows of the messages with these keys.
    void selectRows(const QList<qint64>& pks) {
        list->clearSelection();
        while (sms->canFetchMore(QModelIndex())) sms->fetchMore(QModelIndex());
        for (int row = 0; row < sms->rowCount(QModelIndex()); ++row) {
            if (pks.contains(sms->source->msg(row).Z_PK))
                list->selectionModel()->select(sms->index(row, 0),
                                               QItemSelectionModel::Select | QItemSelectionModel::Rows);
        }
    }
};
