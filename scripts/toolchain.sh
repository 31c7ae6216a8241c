# The toolchain of the manylinux2014 wheels (sourced after common.sh).
#
# zig's C and C++ compilers (the ziglang package) link against the symbols of
# glibc 2.17 whatever glibc the build machine has, and bring their own C++
# runtime, linked in statically: a module built with them runs on any Linux of
# glibc 2.17 and later (manylinux2014), on x86_64 and, cross-built, aarch64.
# Everything lives in deps/zig, made the first time and reused after: the
# compiler's environment, its cache, and one pair of compiler commands per
# target; the libjpeg built with them in deps/manylinux2014/ARCH.

ZIG_VERSION=0.17.1
MANYLINUX_GLIBC=2.17

# The folder of the compiler commands ARCH-cc and ARCH-c++ (x86_64, aarch64).
zig_toolchain() {
    local arch=$1 dir=$VANTREL_DEPS/zig wanted="ziglang==$ZIG_VERSION" zig tool
    if ! [ -x "$dir/venv/bin/python" ] || [ "$(cat "$dir/.packages" 2>/dev/null)" != "$wanted" ]; then
        echo "== making $dir ($wanted)" >&2
        rm -rf "$dir/venv"
        "$(find_python3)" -m venv "$dir/venv" >&2
        "$dir/venv/bin/python" -m pip install -q "$wanted" >&2
        echo "$wanted" > "$dir/.packages"
    fi
    zig=$("$dir/venv/bin/python" -c 'import os, ziglang; print(os.path.join(os.path.dirname(ziglang.__file__), "zig"))')
    mkdir -p "$dir/bin" "$dir/cache" "$dir/include"
    # Python 2.7's Python.h includes crypt.h, which zig's glibc headers
    # leave out (libcrypt is a library of its own): its one declaration,
    # looked for after every other include folder.
    printf '%s\n' '/* crypt(3), for headers that include it; the module never calls it. */' \
        '#ifdef __cplusplus' 'extern "C"' '#endif' 'char *crypt(const char *key, const char *salt);' \
        > "$dir/include/crypt.h"
    for tool in cc c++; do
        cat > "$dir/bin/$arch-$tool" <<WRAPPER
#!/bin/sh
# zig $tool for $arch Linux of glibc $MANYLINUX_GLIBC and later.
ZIG_GLOBAL_CACHE_DIR=\${ZIG_GLOBAL_CACHE_DIR:-$dir/cache}
ZIG_LOCAL_CACHE_DIR=\${ZIG_LOCAL_CACHE_DIR:-$dir/cache}
export ZIG_GLOBAL_CACHE_DIR ZIG_LOCAL_CACHE_DIR
exec "$zig" $tool -target $arch-linux-gnu.$MANYLINUX_GLIBC -idirafter "$dir/include" "\$@"
WRAPPER
        chmod 755 "$dir/bin/$arch-$tool"
    done
    echo "$dir/bin"
}

# The libjpeg of the ARCH wheels, built with zig's compiler the first time;
# prints its prefix.
manylinux_libjpeg() {
    local arch=$1 bin prefix cross=()
    prefix=$VANTREL_DEPS/manylinux2014/$arch/libjpeg
    if [ -e "$prefix/lib/libjpeg.so.8" ]; then
        echo "$prefix"; return
    fi
    bin=$(zig_toolchain "$arch")
    # A cross build is stripped by its linker: the machine's strip knows
    # only its own architecture.
    [ "$arch" = "$(uname -m)" ] || cross=(-DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR="$arch"
                                          -DCMAKE_SHARED_LINKER_FLAGS=-s -DCMAKE_EXE_LINKER_FLAGS=-s)
    echo "== building libjpeg for $arch, glibc $MANYLINUX_GLIBC (zig cc) into $prefix" >&2
    rm -rf "$prefix"
    "$VANTREL_ROOT/scripts/build-libjpeg" "$VANTREL_DEPS/manylinux2014/$arch/build" "$prefix" \
        -DENABLE_STATIC=0 -DCMAKE_C_COMPILER="$bin/$arch-cc" "${cross[@]}" >&2
    echo "$prefix"
}
