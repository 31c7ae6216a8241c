/* pool_arrays.h: coefficient arrays over memory that stays mapped between
 * loads (core/pool.h), and the module's functions over the pool. */
#ifndef VANTREL_POOL_ARRAYS_H
#define VANTREL_POOL_ARRAYS_H

#include "jpegobject.h"

/* A new C-contiguous int32 (C int) array of rows x cols with undefined values: a
 * large one over a pool region, a small one as numpy makes it.  Null with
 * an exception. */
PyObject *pool_int32_array(npy_intp rows, npy_intp cols);

/* Adds set_memory_pool and get_memory_pool to the module: 0, or -1 with an
 * exception. */
int add_pool_functions(PyObject *module);

#endif /* VANTREL_POOL_ARRAYS_H */
