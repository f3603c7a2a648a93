/*
 * Takes a buffer from a Python object and describes it: items_of names the item type and rows_of
 * counts the rows, both from a view that acquire has filled.
 */
#include "module/buffer.h"

namespace kavrel {

bool BufferView::acquire(PyObject* object) {
    if (!PyObject_CheckBuffer(object)) return false;
    require_ok(PyObject_GetBuffer(object, &view_, PyBUF_FORMAT | PyBUF_STRIDES));
    // Set after the request succeeds, so a failed one leaves the destructor nothing to release.
    held_ = true;
    return true;
}

Items items_of(const Py_buffer& view) noexcept {
    const char* format = view.format ? view.format : "B";
    // Native order, or little-endian standard sizes on a little-endian
    // machine: the item size says which integer it is.
    if (*format == '@' || ((*format == '=' || *format == '<') && PY_LITTLE_ENDIAN)) ++format;
    // Exactly one type character may remain, so "dd" and ">d" are both other.
    if (format[0] == '\0' || format[1] != '\0') return Items::other;
    switch (format[0]) {
        case 'd': return view.itemsize == 8 ? Items::float64 : Items::other;
        case 'i':
        case 'l':
        case 'q':
            if (view.itemsize == 4) return Items::int32;
            if (view.itemsize == 8) return Items::int64;
            return Items::other;
        default: return Items::other;
    }
}

bool rows_of(const Py_buffer& view, Py_ssize_t width, Py_ssize_t& rows) noexcept {
    if (!PyBuffer_IsContiguous(&view, 'C')) return false;
    // With width 3, 12 items make 4 rows and 10 are refused; width must not be zero.
    if (view.ndim == 1 && view.shape[0] % width == 0) {
        rows = view.shape[0] / width;
        return true;
    }
    if (view.ndim == 2 && view.shape[1] == width) {
        rows = view.shape[0];
        return true;
    }
    return false;
}

}  // namespace kavrel
