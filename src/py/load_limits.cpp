/* load_limits.cpp: the load's limits and the module's defaults for them (see
 * load_limits.h). */
#include "load_limits.h"

#include "pycompat.h"

#include <limits.h>
#include <string.h>

/* Defaults that no real photograph reaches: 268 megapixels, a thousand
 * scans, and 2^25 blocks decoded over all scans (a progressive 200
 * megapixel photograph with the usual ten scans needs about 23 million;
 * a block costs the decoder some 20 ns in a scan that codes nothing, so a
 * refusal comes within a second).  0 is no limit.  Read and written with
 * the interpreter lock held. */
static const unsigned long long BUILT_IN_MAX_PIXELS = 1ULL << 28;
static const unsigned long long BUILT_IN_MAX_SCANS = 1000;
static const unsigned long long BUILT_IN_MAX_WORK = 1ULL << 25;

typedef struct {
    const char *name;
    unsigned long long value;
} load_limit;

enum { LIMIT_PIXELS, LIMIT_SCANS, LIMIT_WORK, LIMIT_COUNT };

static load_limit defaults[LIMIT_COUNT] = {
    {"max_pixels", BUILT_IN_MAX_PIXELS},
    {"max_scans", BUILT_IN_MAX_SCANS},
    {"max_work", BUILT_IN_MAX_WORK},
};

static int refuse_limit(const char *name)
{
    PyErr_Format(PyExc_ValueError, "%s must be a positive integer or None", name);
    return -1;
}

/* A limit's value: None for no limit (0), else a positive integer below
 * 2^64; a bool is no limit's value.  0, or -1 with an exception. */
static int limit_value(PyObject *value, const char *name, unsigned long long *limit)
{
    if (value == Py_None) {
        *limit = 0;
        return 0;
    }
    if (PyBool_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be a positive integer or None, not bool", name);
        return -1;
    }
    PyObject *number = PyNumber_Index(value);
    if (number == NULL) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "%s must be a positive integer or None, not %.200s", name,
                         Py_TYPE(value)->tp_name);
        }
        return -1;
    }
    PyObject *zero = PyInt_FromLong(0);
    const int positive = zero == NULL ? -1 : PyObject_RichCompareBool(number, zero, Py_GT);
    Py_XDECREF(zero);
    unsigned long long v = 0;
    if (positive == 1)
        v = PyLong_Check(number) ? PyLong_AsUnsignedLongLong(number)
                                 : static_cast<unsigned long long>(PyInt_AS_LONG(number));
    Py_DECREF(number);
    if (positive < 0)
        return -1;
    if (positive == 1 && PyErr_Occurred()) {
        /* Beyond 64 bits: as out of range as zero. */
        if (!PyErr_ExceptionMatches(PyExc_OverflowError))
            return -1;
        PyErr_Clear();
        return refuse_limit(name);
    }
    if (positive == 0)
        return refuse_limit(name);
    *limit = v;
    return 0;
}

int take_limits(PyObject *max_pixels, PyObject *max_scans, PyObject *max_work,
                store_reading *reading)
{
    PyObject *given[LIMIT_COUNT] = {max_pixels, max_scans, max_work};
    unsigned long long *into[LIMIT_COUNT] = {&reading->max_pixels, &reading->max_scans,
                                             &reading->max_work};
    for (int i = 0; i < LIMIT_COUNT; i++) {
        if (given[i] == NULL)
            *into[i] = defaults[i].value;
        else if (limit_value(given[i], defaults[i].name, into[i]) < 0)
            return -1;
    }
    return 0;
}

/* {name: limit or None} of the defaults; null with an exception. */
static PyObject *defaults_dict(void)
{
    PyObject *dict = PyDict_New();
    for (int i = 0; dict != NULL && i < LIMIT_COUNT; i++) {
        const unsigned long long limit = defaults[i].value;
        PyObject *value = limit == 0 ? (Py_INCREF(Py_None), Py_None)
                          : limit <= LONG_MAX ? PyInt_FromLong(static_cast<long>(limit))
                                              : PyLong_FromUnsignedLongLong(limit);
        const int status = value == NULL ? -1 : PyDict_SetItemString(dict, defaults[i].name, value);
        Py_XDECREF(value);
        if (status < 0)
            Py_CLEAR(dict);
    }
    return dict;
}

static PyObject *get_load_limits(PyObject *, PyObject *)
{
    return defaults_dict();
}

static PyObject *set_load_limits(PyObject *, PyObject *args, PyObject *kw)
{
    static const char *kwlist[] = {"max_pixels", "max_scans", "max_work", NULL};
    PyObject *given[LIMIT_COUNT] = {NULL, NULL, NULL};
    if (PyTuple_GET_SIZE(args) > 0) {
        PyErr_SetString(PyExc_TypeError, "set_load_limits takes keyword arguments only");
        return NULL;
    }
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|OOO", const_cast<char **>(kwlist), &given[0],
                                     &given[1], &given[2]))
        return NULL;
    /* Every value is checked before any default changes. */
    unsigned long long values[LIMIT_COUNT];
    for (int i = 0; i < LIMIT_COUNT; i++)
        if (given[i] != NULL && limit_value(given[i], defaults[i].name, &values[i]) < 0)
            return NULL;
    PyObject *previous = defaults_dict();
    if (previous == NULL)
        return NULL;
    for (int i = 0; i < LIMIT_COUNT; i++)
        if (given[i] != NULL)
            defaults[i].value = values[i];
    return previous;
}

static const char DOC_SET_LOAD_LIMITS[] = DOC_WITH_SIGNATURE(
    "set_load_limits($module, /, *, max_pixels=..., max_scans=..., max_work=...)",
    "Sets the limits that every load uses where its call gives none: the\n"
    "constructor's keywords left out, unpickling, and copies.  Each value is a\n"
    "positive integer, or None for no limit; limits not named stay as they are.\n"
    "Returns the previous limits as a dictionary, which set_load_limits(**d)\n"
    "puts back.");
static const char DOC_GET_LOAD_LIMITS[] = DOC_WITH_SIGNATURE(
    "get_load_limits($module, /)",
    "The limits that loads use by default, as {'max_pixels': ..., 'max_scans':\n"
    "..., 'max_work': ...} (None for no limit).");

static PyMethodDef LIMIT_FUNCTIONS[] = {
    {"set_load_limits", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(set_load_limits)),
     METH_VARARGS | METH_KEYWORDS, DOC_SET_LOAD_LIMITS},
    {"get_load_limits", get_load_limits, METH_NOARGS, DOC_GET_LOAD_LIMITS},
};

int add_limit_functions(PyObject *module)
{
    PyObject *name = PyObject_GetAttrString(module, "__name__");
    if (name == NULL)
        return -1;
    int status = 0;
    for (size_t i = 0; i < sizeof LIMIT_FUNCTIONS / sizeof LIMIT_FUNCTIONS[0] && status == 0; i++) {
        PyMethodDef *def = &LIMIT_FUNCTIONS[i];
        PyObject *function = PyCFunction_NewEx(def, module, name);
        /* PyModule_AddObject takes the reference only when it succeeds. */
        status = function == NULL ? -1 : PyModule_AddObject(module, LIMIT_FUNCTIONS[i].ml_name, function);
        if (status < 0)
            Py_XDECREF(function);
    }
    Py_DECREF(name);
    return status;
}
