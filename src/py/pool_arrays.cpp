/* pool_arrays.cpp: the load's coefficient arrays over memory that stays
 * mapped (core/pool.h), and the module's functions that set and tell what
 * the pool keeps.
 *
 * An array over a pool region has as its base a small object that owns
 * the region and returns it to the pool when the last view of it dies.
 */
#include "pool_arrays.h"

#include "../core/pool.h"

// Links a pool region to Python reference counting. pool_int32_array makes one owner per region
// and sets it as the array's base, so a slice that outlives the array still keeps the memory
// mapped.
typedef struct {
    PyObject_HEAD
    pool_region *region;
} region_owner;

// Runs when the last reference goes and hands the region to pool_give, so region must be set
// before an owner is released with Py_DECREF.
static void owner_dealloc(region_owner *self)
{
    pool_give(self->region);
    PyObject_Del(self);
}

/* Filled by name when the module starts (the record's fields differ
 * between interpreters). */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
static PyTypeObject owner_type = {PyVarObject_HEAD_INIT(NULL, 0)};
#pragma GCC diagnostic pop

// Returns a new reference to a C-ordered rows by cols array, or NULL with an exception set.
// Requests under POOL_SMALLEST bytes use numpy's own memory. Neither path fills the elements here,
// so the caller must write them before reading. Both dimensions must be non-negative, as the casts
// to size_t would turn a negative one into a huge size.
PyObject *pool_int32_array(npy_intp rows, npy_intp cols)
{
    npy_intp dims[2] = {rows, cols};
    const size_t bytes = static_cast<size_t>(rows) * static_cast<size_t>(cols) * sizeof(npy_int);
    if (bytes < POOL_SMALLEST)
        return PyArray_SimpleNew(2, dims, NPY_INT);
    // The owner is allocated before the region, so a failure here leaves no region to return.
    region_owner *owner = PyObject_New(region_owner, &owner_type);
    if (owner == NULL)
        return NULL;
    pool_region *region = pool_take(bytes);
    if (region == NULL) {
        // Py_DECREF would run owner_dealloc, which would pass the still unset region to pool_give;
        // this frees only the object.
        PyObject_Del(owner);
        return PyErr_NoMemory();
    }
    owner->region = region;
    // Given a data pointer, numpy does not own the memory and will not free it; that is left to
    // the base object.
    PyObject *array = PyArray_New(&PyArray_Type, 2, dims, NPY_INT, NULL, pool_region_data(region), 0,
                                  NPY_ARRAY_CARRAY, NULL);
    if (array == NULL) {
        // From here on, dropping the owner also returns the region.
        Py_DECREF(owner);
        return NULL;
    }
    /* Takes the reference to owner, also when it fails. */
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject *>(array), reinterpret_cast<PyObject *>(owner)) < 0) {
        Py_DECREF(array);
        return NULL;
    }
    return array;
}

/* --- the module's functions ---------------------------------------------- */

static const char MSG_MAX_BYTES[] = "max_bytes must be a non-negative integer or None";

static PyObject *set_memory_pool(PyObject *, PyObject *args, PyObject *kw)
{
    static const char *kwlist[] = {"max_bytes", NULL};
    PyObject *value;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O:set_memory_pool", const_cast<char **>(kwlist), &value))
        return NULL;
    long long limit = POOL_DEFAULT_LIMIT;
    if (value != Py_None) {
        // bool is a subclass of int, so True would otherwise pass as a limit of 1.
        PyObject *number = PyBool_Check(value) ? NULL : PyNumber_Index(value);
        if (number == NULL) {
            // Only a TypeError is reworded; any other exception raised by the value's __index__
            // reaches the caller unchanged.
            if (PyBool_Check(value) || PyErr_ExceptionMatches(PyExc_TypeError)) {
                PyErr_Clear();
                PyErr_Format(PyExc_TypeError, "%s, not %.200s", MSG_MAX_BYTES, Py_TYPE(value)->tp_name);
            }
            return NULL;
        }
        int overflow = 0;
        limit = PyLong_Check(number) ? PyLong_AsLongLongAndOverflow(number, &overflow)
                                     : static_cast<long long>(PyInt_AS_LONG(number));
        Py_DECREF(number);
        // -1 is also a legitimate conversion result, so only a pending exception marks failure.
        if (limit == -1 && PyErr_Occurred())
            return NULL;
        // An integer too large for long long sets overflow without an exception: 2**63 gives
        // overflow 1 and limit -1, and ends here as a ValueError, as -5 does.
        if (overflow != 0 || limit < 0) {
            PyErr_SetString(PyExc_ValueError, MSG_MAX_BYTES);
            return NULL;
        }
    }
    BEGIN_WITHOUT_INTERPRETER
    pool_set_limit(limit);
    END_WITHOUT_INTERPRETER
    Py_RETURN_NONE;
}

static PyObject *get_memory_pool(PyObject *, PyObject *)
{
    const long long limit = pool_limit();
    // The default is reported as None, so the value can be passed back to set_memory_pool.
    PyObject *max_bytes = limit == POOL_DEFAULT_LIMIT ? (Py_INCREF(Py_None), Py_None) : PyLong_FromLongLong(limit);
    if (max_bytes == NULL)
        return NULL;
    // The N format takes over the reference to max_bytes, so it is not released here.
    return Py_BuildValue("{sNsK}", "max_bytes", max_bytes, "kept_bytes",
                         static_cast<unsigned long long>(pool_kept_bytes()));
}

static const char DOC_SET_MEMORY_POOL[] = DOC_WITH_SIGNATURE(
    "set_memory_pool($module, /, max_bytes)",
    "Sets the most memory that the pool of the loads' coefficient arrays\n"
    "and the saves' blocks keeps mapped for the next ones once they are\n"
    "done: a number of bytes (0 keeps nothing), or None for the default,\n"
    "half of what the last 64 large arrays and blocks took.  What the pool\n"
    "keeps over a lower limit is given back at once.");
static const char DOC_GET_MEMORY_POOL[] = DOC_WITH_SIGNATURE(
    "get_memory_pool($module, /)",
    "The pool's limit and what it keeps now, as {'max_bytes': ..., 'kept_bytes':\n"
    "...} (max_bytes None: the default).");

static PyMethodDef POOL_FUNCTIONS[] = {
    {"set_memory_pool", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(set_memory_pool)),
     METH_VARARGS | METH_KEYWORDS, DOC_SET_MEMORY_POOL},
    {"get_memory_pool", get_memory_pool, METH_NOARGS, DOC_GET_MEMORY_POOL},
};

int add_pool_functions(PyObject *module)
{
    // The slots must be filled before PyType_Ready, and the type must be ready before
    // pool_int32_array creates an owner.
    owner_type.tp_name = "vantrel._pool_region";
    owner_type.tp_basicsize = sizeof(region_owner);
    owner_type.tp_dealloc = reinterpret_cast<destructor>(owner_dealloc);
    owner_type.tp_flags = Py_TPFLAGS_DEFAULT;
    owner_type.tp_doc = "Memory of the pool that a coefficient array views.";
    if (PyType_Ready(&owner_type) < 0)
        return -1;
    PyObject *name = PyObject_GetAttrString(module, "__name__");
    if (name == NULL)
        return -1;
    int status = 0;
    for (size_t i = 0; i < sizeof POOL_FUNCTIONS / sizeof POOL_FUNCTIONS[0] && status == 0; i++) {
        // The function object keeps a pointer to its table entry, which is why the table is
        // static; name becomes its __module__.
        PyObject *function = PyCFunction_NewEx(&POOL_FUNCTIONS[i], module, name);
        /* PyModule_AddObject takes the reference only when it succeeds. */
        status = function == NULL ? -1 : PyModule_AddObject(module, POOL_FUNCTIONS[i].ml_name, function);
        if (status < 0)
            Py_XDECREF(function);
    }
    Py_DECREF(name);
    return status;
}
