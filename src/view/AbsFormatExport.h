#pragma once
// The writer interface of the file exports: the export worker makes a writer, opens it
// with init(), hands it its messages in source order with write() and ends the output
// with uninit(). A writer destroyed without uninit() (after a cancel or an error)
// closes what it has open.
template <class T>
class AbsFormatExport {
public:
    virtual ~AbsFormatExport() = default;
    // Opens the output and writes what precedes the first message; throws
    // std::runtime_error with the reason when the output cannot be opened.
    virtual void init() = 0;
    // Appends one message; throws std::runtime_error when the output cannot be written.
    virtual void write(T& msg) = 0;
    // Writes what follows the last message and finishes the output; throws
    // std::runtime_error when that cannot be written.
    virtual void uninit() = 0;
};
