/* harness.cpp: libFuzzer entry points over the vantrel module.
 *
 * The harness embeds the Python interpreter it is compiled for (2.7, or 3.8
 * and later), imports the instrumented build of the module (build/fuzz/
 * vantrel.so for 2.7, build/fuzz3/vantrel.cpython-311-x86_64-linux-gnu.so
 * for 3.11, built with AddressSanitizer and UndefinedBehaviorSanitizer over
 * a libjpeg built the same way) and hands each input, as bytes, to a
 * function of fuzz/driver.py: run_load or run_save, chosen at compile time
 * by FUZZ_ENTRY.  The interpreter and numpy themselves are not
 * instrumented, so reports point at the module or the codec.
 *
 * A Python exception escaping the driver is a finding: it is printed and the
 * process aborts, which libFuzzer records as a crash with its input.
 *
 * The harness also offers the driver a module fuzzhooks with one function,
 * pending(), which tells whether an exception is set although the last C call
 * returned a value: Python 2.7 does not check that itself (Python 3 turns
 * such a return into SystemError).
 */
#define PY_SSIZE_T_CLEAN /* s# takes a Py_ssize_t length */
#include <Python.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#ifndef FUZZ_ENTRY
#error "FUZZ_ENTRY must name the driver function (run_load or run_save)"
#endif
#ifndef FUZZ_PYTHON
#error "FUZZ_PYTHON must be the path of the interpreter to embed"
#endif

#define STRINGIFY_(x) #x
#define STRINGIFY(x) STRINGIFY_(x)

static PyObject *entry;

static PyObject *pending(PyObject *, PyObject *)
{
    /* Running this call has not touched the error indicator: whatever is set
     * was left by the call before it. */
    if (PyErr_Occurred()) {
        PyErr_Clear();
        Py_RETURN_TRUE;
    }
    Py_RETURN_FALSE;
}

static PyMethodDef hooks[] = {
    {"pending", pending, METH_NOARGS, "True if an exception was left set."},
    {NULL, NULL, 0, NULL},
};

#if PY_MAJOR_VERSION >= 3
#if PY_VERSION_HEX < 0x03080000
#error "the harness embeds Python 3.8 or later (PyConfig)"
#endif
static struct PyModuleDef hooks_module = {
    PyModuleDef_HEAD_INIT, "fuzzhooks", NULL, -1, hooks, NULL, NULL, NULL, NULL,
};

static PyObject *init_hooks(void)
{
    return PyModule_Create(&hooks_module);
}
#define INPUT_FORMAT "y#"
#define path_entry PyUnicode_DecodeFSDefault
#else
#define INPUT_FORMAT "s#"
#define path_entry PyString_FromString
#endif

static void fail(const char *what)
{
    fprintf(stderr, "fuzz harness: %s\n", what);
    if (PyErr_Occurred())
        PyErr_Print();
    abort();
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
#if PY_MAJOR_VERSION >= 3
    if (PyImport_AppendInittab("fuzzhooks", init_hooks) < 0)
        fail("cannot add fuzzhooks");
    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    config.write_bytecode = 0;          /* keep fuzz/ free of .pyc files */
    config.install_signal_handlers = 0; /* libFuzzer's own stay in place */
    /* The program name finds the interpreter's library and site-packages,
     * as Py_SetProgramName does in 2.7. */
    PyStatus status = PyConfig_SetBytesString(&config, &config.program_name, FUZZ_PYTHON);
    if (!PyStatus_Exception(status))
        status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status))
        fail(status.err_msg != NULL ? status.err_msg : "cannot start the interpreter");
    PyObject *loaded = PyImport_ImportModule("fuzzhooks");
    if (loaded == NULL)
        fail("cannot create fuzzhooks");
    Py_DECREF(loaded);
#else
    static char program[] = FUZZ_PYTHON;
    Py_SetProgramName(program);
    Py_DontWriteBytecodeFlag = 1; /* keep fuzz/ free of .pyc files */
    Py_InitializeEx(0);
    if (Py_InitModule("fuzzhooks", hooks) == NULL)
        fail("cannot create fuzzhooks");
#endif
    /* FUZZ_MODULE_DIR holds the instrumented module and must come first;
     * FUZZ_DRIVER_DIR holds driver.py. */
    const char *module_dir = getenv("FUZZ_MODULE_DIR");
    const char *driver_dir = getenv("FUZZ_DRIVER_DIR");
    if (module_dir == NULL || driver_dir == NULL)
        fail("set FUZZ_MODULE_DIR and FUZZ_DRIVER_DIR");
    PyObject *path = PySys_GetObject(const_cast<char *>("path")); /* borrowed */
    PyObject *dirs[2] = {path_entry(driver_dir), path_entry(module_dir)};
    for (int i = 0; i < 2; i++) {
        if (path == NULL || dirs[i] == NULL || PyList_Insert(path, 0, dirs[i]) < 0)
            fail("cannot set sys.path");
        Py_DECREF(dirs[i]);
    }
    PyObject *driver = PyImport_ImportModule("driver");
    if (driver == NULL)
        fail("cannot import driver");
    entry = PyObject_GetAttrString(driver, STRINGIFY(FUZZ_ENTRY));
    if (entry == NULL)
        fail("driver lacks the entry function");
    PyObject *setup = PyObject_CallMethod(driver, const_cast<char *>("setup"), NULL);
    if (setup == NULL)
        fail("driver setup failed");
    Py_DECREF(setup);
    Py_DECREF(driver);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    PyObject *result = PyObject_CallFunction(entry, const_cast<char *>(INPUT_FORMAT),
                                             reinterpret_cast<const char *>(data),
                                             static_cast<Py_ssize_t>(size));
    if (result == NULL)
        fail("the driver found a fault");
    Py_DECREF(result);
    if (PyErr_Occurred())
        fail("an exception was left set");
    return 0;
}
