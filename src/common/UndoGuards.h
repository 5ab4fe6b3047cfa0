#pragma once
// Guards that undo what a run began unless the run says it is complete: a transaction
// that is rolled back, an edit that is ended without saving, files and folders that are
// removed. Each undoes in its destructor, so that a return or an exception anywhere
// leaves things as they were; none throws from its destructor.
#include <QString>
#include <QStringList>

// A transaction on a connection with beginTran(), commitTran(), rollbackTran() and
// inTransaction() (Sqlite3DB): begun by the constructor, rolled back by the destructor
// unless commit() succeeded.
template <class Connection>
class TransactionGuard {
public:
    explicit TransactionGuard(Connection& connection) : m_connection(&connection) { connection.beginTran(); }
    ~TransactionGuard() {
        if (!m_connection) return;
        try {
            if (m_connection->inTransaction()) m_connection->rollbackTran();
        } catch (...) {
            // The connection is gone or has nothing to roll back: nothing is kept either way.
        }
    }
    TransactionGuard(const TransactionGuard&) = delete;
    TransactionGuard& operator=(const TransactionGuard&) = delete;

    // Commits; a failed commit throws and the destructor still rolls back.
    void commit() {
        m_connection->commitTran();
        m_connection = nullptr;
    }

private:
    Connection* m_connection;
};

// An edit of a store with beginEdit() and endEdit(bool) (AbsWhatsAppDb): begun by the
// constructor, ended without saving by the destructor unless commit() succeeded.
template <class Store>
class EditGuard {
public:
    explicit EditGuard(Store& store) : m_store(&store) { store.beginEdit(); }
    ~EditGuard() {
        if (!m_store) return;
        try {
            m_store->endEdit(false);
        } catch (...) {
        }
    }
    EditGuard(const EditGuard&) = delete;
    EditGuard& operator=(const EditGuard&) = delete;

    // Saves the edit; a failed save throws (the store has rolled back) and the destructor
    // ends the edit once more, which changes nothing.
    void commit() {
        m_store->endEdit(true);
        m_store = nullptr;
    }

private:
    Store* m_store;
};

// The files and folders a run creates: removed by the destructor (files first, then the
// folders, deepest first, each only while empty) unless release() says the run is complete.
class CreatedPathsGuard {
public:
    CreatedPathsGuard() = default;
    ~CreatedPathsGuard();
    CreatedPathsGuard(const CreatedPathsGuard&) = delete;
    CreatedPathsGuard& operator=(const CreatedPathsGuard&) = delete;

    // Notes a file or folder the run has just created.
    void addFile(const QString& path);
    void addFolder(const QString& path);
    // Creates a folder with its missing parents and notes every folder it created; true
    // when the folder exists afterwards.
    bool makeFolder(const QString& path);
    // The run is complete: everything noted stays.
    void release();
    // Removes everything noted now (as the destructor would) and forgets it.
    void undo();

private:
    QStringList m_files;
    QStringList m_folders;
};
