/*
 * Takes in arrays that Python callers hand over and judges which layouts can be read as they
 * stand. A BufferView holds the exporter's buffer until it goes out of scope, while items_of() and
 * rows_of() test a view's item type and shape without raising anything. float_rows() copies a
 * C-contiguous float64 matrix in one go and walks anything else as a sequence of rows.
 */
#include "module/buffer.h"

#include "module/convert.h"
#include "module/errors.h"

namespace kavrel {

bool BufferView::acquire(PyObject* object) {
    if (!PyObject_CheckBuffer(object)) return false;
    // Does not ask for a writable buffer, so read-only exporters pass too; code that writes has to
    // test writable() itself.
    require_ok(PyObject_GetBuffer(object, &view_, PyBUF_FORMAT | PyBUF_STRIDES));
    held_ = true;
    return true;
}

Items items_of(const Py_buffer& view) noexcept {
    const char* format = view.format ? view.format : "B";
    // Native order, or little-endian standard sizes on a little-endian
    // machine: the item size says which integer it is.
    if (*format == '@' || ((*format == '=' || *format == '<') && PY_LITTLE_ENDIAN)) ++format;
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
    // The width must not be 0, as it divides here. With a width of 7, a flat view of 21 items is 3
    // rows, and one of 20 is refused.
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

std::vector<double> float_rows(PyObject* object, Py_ssize_t& width, const char* what) {
    std::vector<double> values;
    BufferView view;
    if (view.acquire(object)) {
        const Py_buffer& v = view.view();
        if (items_of(v) == Items::float64 && v.ndim == 2 && PyBuffer_IsContiguous(&v, 'C')) {
            if (width != 0 && v.shape[1] != width) {
                raise(PyExc_ValueError, "%s must have rows of %zd numbers", what, width);
            }
            width = v.shape[1];
            const auto* data = static_cast<const double*>(view.data());
            values.assign(data, data + v.shape[0] * v.shape[1]);
            return values;
        }
    }
    // Anything else, buffers of other items included, as rows of numbers;
    // tuples of them, which a number's __float__ cannot change.
    Ref rows = Ref::check(PySequence_Tuple(object));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(rows.get()); ++i) {
        Ref row = Ref::check(PySequence_Tuple(PyTuple_GET_ITEM(rows.get(), i)));
        Py_ssize_t m = PyTuple_GET_SIZE(row.get());
        // Refused before the width is taken from the row: 0 stands for a width not known yet, so
        // an empty first row would leave the choice to the next one.
        if (m == 0) raise(PyExc_ValueError, "%s must have rows of numbers (row %zd is empty)", what, i);
        if (width == 0) width = m;
        if (m != width) {
            raise(PyExc_ValueError, "%s must have rows of %zd numbers (row %zd has %zd)", what, width, i, m);
        }
        for (Py_ssize_t k = 0; k < m; ++k) values.push_back(to_number(PyTuple_GET_ITEM(row.get(), k)));
    }
    return values;
}

}  // namespace kavrel
