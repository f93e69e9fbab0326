"""The choices the command line's options take, kept apart from the requests so that
building the parser (``--help``) loads no more than it needs."""

#: The observation components the command line names, in the package's frame (x east, y north, z down).
COMPONENTS = ("gx", "gy", "gz", "gxx", "gxy", "gxz", "gyy", "gyz", "gzz")
GRAVITATIONAL_CONSTANT_NAMES = ("library", "codata2018", "codata2010")
MATRIX_CHOICES = ("auto", "always", "never")
ACTIVE_RULES = ("top", "centre")
STATIONS_IN_GROUND = ("compute", "air", "refuse")
#: The model value that marks an air cell unless --air says otherwise.
DEFAULT_AIR = -99999.0
