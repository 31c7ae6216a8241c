# Type stubs of the vantrel extension module, installed beside it as the
# stub-only package vantrel-stubs, which mypy and pyright read in place of
# the compiled module.  They describe Python 3, where binary data is bytes.
#
# One section per kind of name; a new attribute or method goes into its
# section of Tesslin, with the signature of its doc string.
import os
from typing import (Any, Dict, Generic, List, Literal, Optional, Protocol, Sequence, SupportsIndex, Tuple,
                    Type, TypeVar, Union, overload)

import numpy as np
from numpy.typing import NDArray

__version__: str

# The codec's colour-space numbers (jpeg_color_space, image_color_space).
JCS_UNKNOWN: int
JCS_GRAYSCALE: int
JCS_RGB: int
JCS_YCbCr: int
JCS_CMYK: int
JCS_YCCK: int

# The natural-order index (8 * row + column) of each coefficient of a block,
# in the order the format codes them.
ZIGZAG: Tuple[int, ...]

# The limits that loads, unpickling and copies use where a call gives none.
def set_load_limits(
    *,
    max_pixels: Optional[int] = ...,
    max_scans: Optional[int] = ...,
    max_work: Optional[int] = ...,
) -> Dict[str, Optional[int]]: ...
def get_load_limits() -> Dict[str, Optional[int]]: ...

# The memory that loads and saves keep mapped for the next ones' arrays and blocks.
def set_memory_pool(max_bytes: Optional[int]) -> None: ...
def get_memory_pool() -> Dict[str, Optional[int]]: ...

_Path = Union[str, bytes, 'os.PathLike[str]', 'os.PathLike[bytes]']

class _Reader(Protocol):
    def read(self, size: int = ..., /) -> bytes: ...

class _Writer(Protocol):
    def write(self, data: bytes, /) -> Any: ...

# What a load takes as the JPEG itself: any object with a bytes buffer, or
# a binary reader.
_Data = Union[bytes, bytearray, memoryview, NDArray[np.uint8], _Reader]
# What Jsetblock takes: at least 128 bytes of native-order int16.
_Block = Union[bytes, bytearray, memoryview, NDArray[Any]]

# The category of the codec's warnings.
class JPEGWarning(UserWarning):
    filename: Optional[str]
    codec_message: str

# File and codec failures of loads, saves and the block view; instances
# also derive from the errno kind (IsADirectoryError, PermissionError, ...)
# where the failure has an errno.
class JPEGError(OSError):
    codec_message: Optional[str]

_Self = TypeVar('_Self', bound='Tesslin')
_Table = TypeVar('_Table')

# The four table slots a load gives (quant_tables, dc_huff_tables,
# ac_huff_tables): a list at run time, where a slot no component uses holds
# None.  A slot read by its number is the table a program asked for (the
# one a component names), so indexing gives the table; walking the slots
# gives None for the empty ones, which a program then checks.
class _Slots(List[Optional[_Table]], Generic[_Table]):
    @overload
    def __getitem__(self, index: SupportsIndex, /) -> _Table: ...
    @overload
    def __getitem__(self, index: slice, /) -> List[Optional[_Table]]: ...

_HuffTable = Tuple[Tuple[int, ...], bytes]

class Tesslin:
    # --- construction ------------------------------------------------------
    def __init__(
        self,
        file: Optional[_Path] = None,
        *,
        max_pixels: Optional[int] = 268435456,
        max_scans: Optional[int] = 1000,
        max_work: Optional[int] = 33554432,
        data: Optional[_Data] = None,
        strict: bool = True,
    ) -> None: ...

    # --- attributes: the frame -----------------------------------------------
    image_width: int
    image_height: int
    image_components: int
    image_color_space: int
    jpeg_components: int
    jpeg_color_space: int
    optimize_coding: int
    progressive_mode: int

    # --- attributes: the data ------------------------------------------------
    # One dictionary per component: component_id, h_samp_factor,
    # v_samp_factor, quant_tbl_no, ac_tbl_no, dc_tbl_no.
    comp_info: List[Dict[str, int]]
    # int32 as loaded; an array of any integer dtype is saved, so the
    # element type is left open.
    coef_arrays: List[NDArray[Any]]
    @property
    def quant_tables(self) -> _Slots[NDArray[Any]]: ...
    @quant_tables.setter
    def quant_tables(self, value: List[Optional[NDArray[Any]]]) -> None: ...
    # bytes as loaded; a list of bytes or str is saved, str as its UTF-8 (a
    # save refuses anything but a list).
    @property
    def comments(self) -> List[bytes]: ...
    @comments.setter
    def comments(self, value: Sequence[Union[bytes, str]]) -> None: ...
    # None for an object loaded from memory.
    filename: Optional[str]
    # 1 after a load that kept what the codec decoded of a damaged file
    # (strict=False), else 0.
    damaged: int

    # --- attributes: the source's layout (what a faithful save keeps) -------
    # The APPn segments before the first scan: (marker code, data).
    markers: List[Tuple[int, bytes]]
    restart_interval: int
    arith_code: int
    # Per scan: (component indices, Ss, Se, Ah, Al).
    scan_script: List[Tuple[Tuple[int, ...], int, int, int, int]]
    # Four slots each: None, or (16 code counts, symbols).
    @property
    def dc_huff_tables(self) -> _Slots[_HuffTable]: ...
    @dc_huff_tables.setter
    def dc_huff_tables(self, value: List[Optional[_HuffTable]]) -> None: ...
    @property
    def ac_huff_tables(self) -> _Slots[_HuffTable]: ...
    @ac_huff_tables.setter
    def ac_huff_tables(self, value: List[Optional[_HuffTable]]) -> None: ...

    # --- saving ----------------------------------------------------------------
    def save(self, file: Union[_Path, _Writer, None] = None, *, faithful: bool = False) -> None: ...
    def tobytes(self, *, faithful: bool = False) -> bytes: ...

    # A (rows, cols, 8, 8) view of coef_arrays[component], of its dtype.
    def blocks(self, component: int) -> NDArray[Any]: ...

    # --- the block view ----------------------------------------------------
    def Jgetcompdim(self, comp: int, /) -> Tuple[int, int]: ...
    def Jgetblock(self, x: int, y: int, comp: int, /) -> bytearray: ...
    def Jsetblock(self, x: int, y: int, comp: int, data: _Block, /) -> None: ...
    def Jgetblocks(self, comp: int, /) -> NDArray[np.int16]: ...
    def Jsetblocks(self, comp: int, blocks: NDArray[np.int16], /) -> None: ...
    def Jwrite(self, file: Union[_Path, _Writer], /, *, faithful: bool = False) -> None: ...
    def Jtobytes(self, *, faithful: bool = False) -> bytes: ...

    # --- pixels ----------------------------------------------------------
    def to_pixels(
        self,
        colour: Literal['auto', 'rgb', 'gray', 'ycbcr'] = 'auto',
        dct_method: Literal['islow', 'ifast', 'float'] = 'islow',
        fancy_upsampling: bool = True,
    ) -> NDArray[np.uint8]: ...
    def Jto_pixels(
        self,
        colour: Literal['auto', 'rgb', 'gray', 'ycbcr'] = 'auto',
        dct_method: Literal['islow', 'ifast', 'float'] = 'islow',
        fancy_upsampling: bool = True,
    ) -> NDArray[np.uint8]: ...
    def spatial(self, component: int) -> NDArray[np.float64]: ...
    @classmethod
    def from_pixels(
        cls: Type[_Self],
        pixels: NDArray[np.uint8],
        quality: int = 75,
        quant_tables: Optional[Sequence[NDArray[Any]]] = None,
        subsampling: Literal['4:4:4', '4:2:2', '4:2:0', '4:4:0', '4:1:1'] = '4:2:0',
        dct_method: Literal['islow', 'ifast', 'float'] = 'islow',
        optimize: bool = True,
        progressive: bool = False,
        smoothing: int = 0,
        force_baseline: bool = False,
        max_pixels: Optional[int] = 268435456,
    ) -> _Self: ...
    @classmethod
    def from_coefficients(
        cls: Type[_Self],
        coef_arrays: Sequence[NDArray[Any]],
        quant_tables: Sequence[Optional[NDArray[Any]]],
        comp_info: Optional[Sequence[Dict[str, int]]] = None,
        jpeg_color_space: Optional[int] = None,
        image_width: Optional[int] = None,
        image_height: Optional[int] = None,
    ) -> _Self: ...

    # --- the rest ----------------------------------------------------------
    def printColourCodes(self, *args: Any, **kwargs: Any) -> None: ...
    def __copy__(self: _Self) -> _Self: ...
    def __deepcopy__(self: _Self, memo: Any, /) -> _Self: ...
    def __reduce_ex__(self, protocol: Any, /) -> Any: ...
    def __setstate__(self, state: Any, /) -> None: ...
