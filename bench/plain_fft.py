"""The FFT product as a capable user writes it with scipy alone: the benchmarks' reference.

The package's kernel table (the user needs its entries), each layer
zero-padded to a fast length and transformed once with scipy.fft.rfft2 on
every core (``workers=-1``); a forward product is then the transform of the
model's layers, the products with the kernel's spectra summed over the
layers, and one inverse transform. ``by_layer`` loops over the layers (what
a user who minds memory writes: one layer's spectrum at a time); otherwise
all layers go to one transform call and the sum is one einsum (the fastest
plain code, with a model-sized spectrum in memory).
"""
import numpy as np
import scipy.fft as sfft


def grid(nx, ny):
    return sfft.next_fast_len(2 * ny - 1, real=True), sfft.next_fast_len(2 * nx - 1, real=True)


def kernel_spectra(table_array, nx, ny):
    """Half spectra (nz, Ly, Lx/2+1) of the table's layers; table_array is (2nx-1, 2ny-1, nz)."""
    ly, lx = grid(nx, ny)
    nz = table_array.shape[2]
    out = np.empty((nz, ly, lx // 2 + 1), dtype=np.complex128)
    for k in range(nz):
        out[k] = sfft.rfft2(table_array[:, :, k].T.astype(np.float64), s=(ly, lx), workers=-1)
    return out


def forward(spectra, model, by_layer=False, workers=-1):
    """data (ny, nx) = the table's product with model (nz, ny, nx), the transforms on ``workers``."""
    nz, ny, nx = model.shape
    ly, lx = grid(nx, ny)
    if by_layer:
        acc = np.zeros(spectra.shape[1:], dtype=np.complex128)
        for k in range(nz):
            acc += sfft.rfft2(model[k], s=(ly, lx), workers=workers) * spectra[k]
    else:
        acc = np.einsum("kij,kij->ij", sfft.rfft2(model, s=(ly, lx), axes=(1, 2), workers=workers), spectra)
    return sfft.irfft2(acc, s=(ly, lx), workers=workers)[ny - 1:2 * ny - 1, nx - 1:2 * nx - 1]
