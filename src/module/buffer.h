// Arrays through the buffer protocol: float64 rows in and out, integer rows
// in, without copying through Python objects.  The module never imports
// numpy; any exporter of the protocol will do.
#pragma once

#include <cstdint>
#include <vector>

#include "module/ref.h"

namespace kavrel {

// A buffer held for the length of a call.
class BufferView {
  public:
    BufferView() noexcept = default;
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
    ~BufferView() { release(); }
    void release() noexcept {
        if (held_) PyBuffer_Release(&view_);
        held_ = false;
    }

    // False, with nothing pending, for an object that exports no buffer.
    bool acquire(PyObject* object);
    bool writable() const noexcept { return !view_.readonly; }
    const Py_buffer& view() const noexcept { return view_; }
    void* data() const noexcept { return view_.buf; }

  private:
    Py_buffer view_{};
    bool held_ = false;
};

// The kind of items a buffer holds, from its struct format in native or
// little-endian standard layout ("d", "@d", "=d", "<d"...).
enum class Items { other, float64, int32, int64 };
Items items_of(const Py_buffer& view) noexcept;

// Whether the view is C-contiguous rows of `width` items: shape (rows, width)
// or (rows * width,), with `rows` its number of rows.
bool rows_of(const Py_buffer& view, Py_ssize_t width, Py_ssize_t& rows) noexcept;

// Rows of numbers, row after row: a C-contiguous 2-D float64 buffer, or a
// sequence of sequences of numbers.  Every row has `width` items; a width
// of 0 takes the first row's, and writes it back.  ValueError names `what`
// for a row of another width.
std::vector<double> float_rows(PyObject* object, Py_ssize_t& width, const char* what);

}  // namespace kavrel
