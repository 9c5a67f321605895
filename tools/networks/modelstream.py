"""Writer of the inference engine's model stream (".cnn") and a NumPy re-implementation
of the few layer types our two networks use, computed the way the engine's kernels
compute them. The NumPy forward pass reads the written bytes back, so an export is
checked against PyTorch before it is committed, without the C++ engine.

Stream: version 5 header ("NNin", version, timestamp, input count, padding mode 0,
two reserved words, layer count, output count 0, "LAYS"), then one record per layer:
ten i32 input image indices (-1 unused), a four-character type code and its payload.
Every number is a little-endian 32-bit word.

Layer types written here (and nothing else):
  inpu  network input, payload: channels
  co2d  convolution, stride 1, dilation 1, odd square filter (3x3 or 1x1), zero padding,
        activation "relu", "line" or "sigm"; weights [out][row][col][in]
  avg2  2x2 average pooling, stride 2
  upsb  bilinear up-sampling by 2 (3/4, 1/4 weights, clamped at the border)
  relu  rectified linear unit on its own (after a pooling)
  conc  channel concatenation of two or three inputs
  subt  difference of two inputs of the same channels
  mult  product of two inputs, the second's channels repeated over the first's
  gavg  global average pooling
  gmax  global max pooling
  dens  fully connected, weights [in][out], activation "relu" or "line"
"""
import struct

import numpy as np

FILE_VERSION = 5


def fourcc(code):
    assert len(code) == 4
    return code.encode("ascii")


class StreamWriter:
    """Collects layer records; `add` returns the image index of the new layer."""

    def __init__(self, timestamp):
        self.timestamp = timestamp
        self.records = []

    def _record(self, inputs, code, payload):
        slots = list(inputs) + [-1] * (10 - len(inputs))
        head = struct.pack("<10i", *slots) + fourcc(code)
        self.records.append(head + payload)
        return len(self.records) - 1

    def input(self, channels):
        return self._record([], "inpu", struct.pack("<i", channels))

    def conv(self, src, weight, bias, activation):
        """weight: (out, in, kh, kw) as PyTorch holds it; stride 1, 'same' zero padding."""
        weight = np.asarray(weight, dtype=np.float32)
        out_c, in_c, kh, kw = weight.shape
        assert kh == kw and kh % 2 == 1
        payload = struct.pack("<iiii", 1, 1, 1, 1)  # stride pair, dilation pair
        payload += fourcc(activation)
        payload += struct.pack("<iiii", out_c, kw, kh, in_c)
        payload += weight.transpose(0, 2, 3, 1).astype("<f4").tobytes()
        payload += struct.pack("<i", out_c) + np.asarray(bias, dtype="<f4").tobytes()
        return self._record([src], "co2d", payload)

    def avgpool2(self, src):
        return self._record([src], "avg2", struct.pack("<iiii", 2, 2, 2, 2))

    def upsample_bilinear(self, src):
        return self._record([src], "upsb", b"")

    def concat(self, first, second, third=None):
        return self._record([first, second] + ([] if third is None else [third]), "conc", b"")

    def relu(self, src):
        return self._record([src], "relu", b"")

    def subtract(self, first, second):
        return self._record([first, second], "subt", b"")

    def multiply(self, first, second):
        return self._record([first, second], "mult", b"")

    def global_average(self, src):
        return self._record([src], "gavg", b"")

    def global_max(self, src):
        return self._record([src], "gmax", b"")

    def dense(self, src, weight, bias, activation):
        """weight: (out, in) as PyTorch's Linear holds it."""
        weight = np.asarray(weight, dtype=np.float32)
        out_c, in_c = weight.shape
        payload = fourcc(activation) + struct.pack("<ii", in_c, out_c)
        payload += weight.T.astype("<f4").tobytes()
        payload += struct.pack("<i", out_c) + np.asarray(bias, dtype="<f4").tobytes()
        return self._record([src], "dens", payload)

    def bytes(self):
        head = fourcc("NNin") + struct.pack("<iiiiiii", FILE_VERSION, self.timestamp, 1, 0, 0, 0,
                                             len(self.records))
        head += struct.pack("<i", 0) + fourcc("LAYS")
        return head + b"".join(self.records)


# ---------------------------------------------------------------------------------------
# Reading back and running with the engine's semantics.

def read_stream(data):
    pos = 0

    def words(fmt):
        nonlocal pos
        size = struct.calcsize(fmt)
        values = struct.unpack_from(fmt, data, pos)
        pos += size
        return values

    def floats(count):
        nonlocal pos
        arr = np.frombuffer(data, dtype="<f4", count=count, offset=pos).astype(np.float32)
        pos += 4 * count
        return arr

    def code():
        nonlocal pos
        text = data[pos:pos + 4].decode("ascii")
        pos += 4
        return text

    assert code() == "NNin"
    version, _timestamp, _inputs, padding, _r1, _r2, count = words("<7i")
    assert version == 5 and padding == 0
    (outputs,) = words("<i")
    assert outputs == 0 and code() == "LAYS"
    layers = []
    for index in range(count):
        inputs = [i for i in words("<10i") if i >= 0]
        assert all(i <= index for i in inputs)
        kind = code()
        layer = {"type": kind, "inputs": inputs}
        if kind == "inpu":
            (layer["channels"],) = words("<i")
        elif kind == "co2d":
            _s, stride, _d, dilation = words("<4i")
            assert stride == 1 and dilation == 1
            layer["activation"] = code()
            out_c, fw, fh, in_c = words("<4i")
            layer["weights"] = floats(out_c * fh * fw * in_c).reshape(out_c, fh, fw, in_c)
            (bias_count,) = words("<i")
            layer["biases"] = floats(bias_count)
        elif kind == "avg2":
            _s, stride, _p, pool = words("<4i")
            assert stride == 2 and pool == 2
        elif kind == "dens":
            layer["activation"] = code()
            in_c, out_c = words("<ii")
            layer["weights"] = floats(in_c * out_c).reshape(in_c, out_c)
            (bias_count,) = words("<i")
            layer["biases"] = floats(bias_count)
        elif kind in ("upsb", "conc", "gavg", "gmax", "relu", "subt", "mult"):
            pass
        else:
            raise ValueError("layer type not written by this tool: " + kind)
        layers.append(layer)
    return layers


def _activate(values, code):
    if code == "relu":
        return np.maximum(values, 0)
    if code == "sigm":
        return 1.0 / (1.0 + np.exp(-values))
    if code == "line":
        return values
    raise ValueError(code)


def _conv(image, weights, biases, activation):
    """image (H, W, Cin); weights (Cout, FH, FW, Cin); taps outside the image add nothing."""
    height, width, _ = image.shape
    out_c, fh, fw, _ = weights.shape
    hy, hx = fh // 2, fw // 2
    padded = np.zeros((height + fh - 1, width + fw - 1, image.shape[2]), dtype=np.float64)
    padded[hy:hy + height, hx:hx + width] = image
    acc = np.zeros((height, width, out_c), dtype=np.float64)
    for ky in range(fh):
        for kx in range(fw):
            acc += padded[ky:ky + height, kx:kx + width] @ weights[:, ky, kx, :].T.astype(np.float64)
    return _activate(acc + biases, activation)


def _avgpool2(image):
    height, width, _ = image.shape
    h2, w2 = height // 2, width // 2
    cut = image[:2 * h2, :2 * w2]
    return 0.25 * (cut[0::2, 0::2] + cut[1::2, 0::2] + cut[0::2, 1::2] + cut[1::2, 1::2])


def _upsample_bilinear(image):
    height, width, _ = image.shape

    def axis(n):
        out = np.arange(2 * n)
        near = out // 2
        far = np.where(out % 2 == 0, near - 1, near + 1)
        return near, np.clip(far, 0, n - 1)

    ny, fy = axis(height)
    nx, fx = axis(width)
    return (9 * image[ny][:, nx] + 3 * image[ny][:, fx] + 3 * image[fy][:, nx]
            + image[fy][:, fx]) * 0.0625


def run_stream(data, image):
    """Runs a stream written by StreamWriter on image (H, W, C) float; returns the last image."""
    layers = read_stream(data)
    images = []
    for layer in layers:
        kind = layer["type"]
        src = images[layer["inputs"][0]] if layer["inputs"] else None
        if kind == "inpu":
            out = np.asarray(image, dtype=np.float64)
        elif kind == "co2d":
            out = _conv(src, layer["weights"], layer["biases"], layer["activation"])
        elif kind == "avg2":
            out = _avgpool2(src)
        elif kind == "upsb":
            out = _upsample_bilinear(src)
        elif kind == "conc":
            out = np.concatenate([images[i] for i in layer["inputs"]], axis=2)
        elif kind == "relu":
            out = np.maximum(src, 0)
        elif kind == "subt":
            out = src - images[layer["inputs"][1]]
        elif kind == "mult":
            second = images[layer["inputs"][1]]
            out = src * np.tile(second, (1, 1, src.shape[2] // second.shape[2]))
        elif kind == "gavg":
            out = src.mean(axis=(0, 1), keepdims=True)
        elif kind == "gmax":
            out = src.max(axis=(0, 1), keepdims=True)
        elif kind == "dens":
            flat = src.reshape(-1)[:layer["weights"].shape[0]]
            out = _activate(flat @ layer["weights"] + layer["biases"], layer["activation"])
            out = out.reshape(1, 1, -1)
        images.append(out)
    return images[-1].astype(np.float32)


# ---------------------------------------------------------------------------------------
# Reference files: a small input and the network's output for it, for the engine's test.
#
#   offset 0   4 bytes  magic "VREF"
#          4   i32      format version (1)
#          8   i32 x3   input width, height, channels
#         20   f32 ...  input values, width*height*channels, channels interleaved, rows top down
#          .   i32 x3   output width, height, channels
#          .   f32 ...  output values, same layout
# All little-endian.

def write_reference(path, image, output):
    image = np.ascontiguousarray(image, dtype="<f4")
    output = np.ascontiguousarray(output, dtype="<f4")
    with open(path, "wb") as f:
        f.write(b"VREF" + struct.pack("<i", 1))
        f.write(struct.pack("<3i", image.shape[1], image.shape[0], image.shape[2]))
        f.write(image.tobytes())
        f.write(struct.pack("<3i", output.shape[1], output.shape[0], output.shape[2]))
        f.write(output.tobytes())


def read_reference(path):
    with open(path, "rb") as f:
        data = f.read()
    assert data[:4] == b"VREF" and struct.unpack_from("<i", data, 4)[0] == 1
    w, h, c = struct.unpack_from("<3i", data, 8)
    pos = 20
    image = np.frombuffer(data, "<f4", w * h * c, pos).reshape(h, w, c)
    pos += 4 * w * h * c
    w2, h2, c2 = struct.unpack_from("<3i", data, pos)
    pos += 12
    output = np.frombuffer(data, "<f4", w2 * h2 * c2, pos).reshape(h2, w2, c2)
    return image, output


def without_last_layers(data, count):
    """The stream with its last count layer records left out (a version 5 stream of this
    writer: the layer count is the eighth word)."""
    layers = struct.unpack_from("<i", data, 28)[0]
    ends, pos = [], 40
    for _ in range(layers):
        code = data[pos + 40:pos + 44].decode("ascii")
        pos += 44
        if code == "inpu":
            pos += 4
        elif code == "co2d":
            out_c, fw, fh, in_c = struct.unpack_from("<4i", data, pos + 20)
            pos += 36 + 4 * out_c * fw * fh * in_c
            pos += 4 + 4 * struct.unpack_from("<i", data, pos)[0]
        elif code == "avg2":
            pos += 16
        elif code == "dens":
            in_c, out_c = struct.unpack_from("<ii", data, pos + 4)
            pos += 12 + 4 * in_c * out_c
            pos += 4 + 4 * struct.unpack_from("<i", data, pos)[0]
        ends.append(pos)
    keep = layers - count
    return data[:28] + struct.pack("<i", keep) + data[32:ends[keep - 1]]


def load_into(modules, data):
    """Copies the co2d and dens weights of a stream, in stream order, into the given
    PyTorch Conv2d / Linear modules (the same order the network exported them in)."""
    import torch
    layers = [l for l in read_stream(data) if l["type"] in ("co2d", "dens")]
    assert len(layers) == len(modules)
    with torch.no_grad():
        for layer, module in zip(layers, modules):
            if layer["type"] == "co2d":
                weight = layer["weights"].transpose(0, 3, 1, 2)
            else:
                weight = layer["weights"].T
            assert tuple(module.weight.shape) == weight.shape
            module.weight.copy_(torch.from_numpy(np.ascontiguousarray(weight)))
            module.bias.copy_(torch.from_numpy(layer["biases"]))


def fold_batch_norm(conv, norm):
    """Weights and biases of a convolution followed by a batch normalisation in its
    inference form, as one convolution (NumPy arrays)."""
    weight = conv.weight.detach().numpy().astype(np.float64)
    bias = conv.bias.detach().numpy().astype(np.float64) if conv.bias is not None else np.zeros(weight.shape[0])
    if norm is None:
        return weight.astype(np.float32), bias.astype(np.float32)
    scale = norm.weight.detach().numpy() / np.sqrt(norm.running_var.detach().numpy() + norm.eps)
    weight = weight * scale[:, None, None, None]
    bias = (bias - norm.running_mean.detach().numpy()) * scale + norm.bias.detach().numpy()
    return weight.astype(np.float32), bias.astype(np.float32)
