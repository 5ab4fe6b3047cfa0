#pragma once
// Tree and list views that tell their owner of selection changes and context-menu
// requests through signals; the owner builds and shows the menu.
#include <QItemSelection>
#include <QListView>
#include <QTreeView>

class MyTreeView : public QTreeView {
    Q_OBJECT
public:
    explicit MyTreeView(QWidget* parent = nullptr);

signals:
    // Emitted before the view's own handling of the change.
    void onSelectionChanged(const QItemSelection& selected, const QItemSelection& deselected);
    void createContextMenu();

protected:
    void selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
};

class MyListView : public QListView {
    Q_OBJECT
public:
    explicit MyListView(QWidget* parent = nullptr);

signals:
    void onSelectionChanged(const QItemSelection& selected, const QItemSelection& deselected);
    void createContextMenu();

protected:
    void selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
};
