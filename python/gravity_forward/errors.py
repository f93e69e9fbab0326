"""Exceptions and warnings of the package."""


class GravityForwardError(Exception):
    """Base class of every error this package raises."""


class InvalidInputError(GravityForwardError, ValueError):
    """An argument has the right kind but a wrong value, shape or length."""


class InvalidTypeError(GravityForwardError, TypeError):
    """An argument is of a kind that cannot be used (not a number, complex, ...)."""


class LibraryError(GravityForwardError, OSError):
    """The shared library cannot be loaded or does not behave as expected."""


class LibraryNotFoundError(LibraryError):
    """The shared library was not found in any of the places searched."""


class MissingDependencyError(GravityForwardError, ImportError):
    """An optional package (matplotlib, xarray, netCDF4, VTK) is not installed."""


class GravityForwardWarning(UserWarning):
    """Base class of every warning this package gives (the command line prints them as its own)."""


class NonFiniteTableWarning(GravityForwardWarning, RuntimeWarning):
    """A kernel table holds infinite or NaN entries.

    Cells thousands of cells away from an observation point at a low height
    make the closed-form prism attraction take the logarithm of zero; the
    library stores the infinity or NaN it gives.
    """


class InsufficientMemoryError(GravityForwardError, MemoryError):
    """A computation would need more memory than is available; raised before allocating it."""
