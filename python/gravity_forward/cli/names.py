"""The choices and constants of the command line's options, kept in plain Python so that building
the parser (``--help``, or a mistake on the command line) loads neither numpy nor the library."""

from .._inversion_names import METHODS as INVERSION_METHODS, WEIGHTINGS  # noqa: F401 - the parser's

#: The observation components the command line names, in the package's frame (x east, y north, z down).
COMPONENTS = ("gx", "gy", "gz", "gxx", "gxy", "gxz", "gyy", "gyz", "gzz")
GRAVITATIONAL_CONSTANT_NAMES = ("library", "codata2018", "codata2010")
MATRIX_CHOICES = ("auto", "always", "never")
ACTIVE_RULES = ("top", "centre")
STATIONS_IN_GROUND = ("compute", "air", "refuse")
#: The model value that marks an air cell unless --air says otherwise.
DEFAULT_AIR = -99999.0

PROG = "gravity-forward"
#: Exit status of a result that is not finite (infinity or NaN) and was not written.
EXIT_NON_FINITE = 3

# The demo's block and the inversion demo's noise.
DEMO_MESH = (50, 50, 10)
DEMO_CELL = 0.1
DEMO_HEIGHT = 0.05
DEMO_DENSITY = 300.0
DEMO_NOISE = 0.02     # standard deviation of the demo's noise, as a fraction of the peak anomaly
DEMO_SEED = 14        # seed of the demo's noise
DEMO_BOUNDS = (0.0, 400.0)

# The library's names, as the options offer them (a test holds them equal to the library's own).
#: The kernel table's kernels (operators.regular.table.KERNELS).
KERNELS = ("accurate", "formula")
#: The regular products' methods (operators.METHODS) and the observation points from which "auto" is FFT.
PRODUCT_METHODS = ("accurate", "float32", "fft", "auto", "exact")
FFT_CROSSOVER = 1024
#: The orders of a text model's values (formats.MODEL_ORDERS).
MODEL_ORDERS = ("ubc", "package")
