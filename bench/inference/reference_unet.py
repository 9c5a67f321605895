#!/usr/bin/python3
"""PyTorch side of the inference benchmark: the same U-Net with the same
weights, on the CPU, channels-last, 8 threads. Reads the weights, the input
tile and the engine's output from the folder given, times the network and
prints the agreement and the milliseconds per tile as one JSON line."""
import json
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F

folder = sys.argv[1]
size = int(sys.argv[2])
runs = int(sys.argv[3])
torch.set_num_threads(8)

weights = np.fromfile(f"{folder}/weights.bin", dtype=np.float32)
# (inChannels, outChannels, filter, stride, activation) as in unet.h
convs = [(3, 16, 3, 1, "relu"), (16, 32, 3, 2, "relu"), (32, 64, 3, 2, "relu"),
         (64, 64, 3, 1, "relu"), (96, 32, 3, 1, "relu"), (48, 16, 3, 1, "relu"),
         (16, 1, 1, 1, "sigm")]
params = []
at = 0
for cin, cout, k, stride, act in convs:
    n = cout * k * k * cin
    w = weights[at:at + n].reshape(cout, k, k, cin).transpose(0, 3, 1, 2)  # -> [out][in][row][col]
    at += n
    b = weights[at:at + cout]
    at += cout
    params.append((torch.from_numpy(np.ascontiguousarray(w)).contiguous(memory_format=torch.channels_last),
                   torch.from_numpy(b.copy()), k, stride, act))
assert at == weights.size


def conv(x, p):
    w, b, k, stride, act = p
    if k == 1:
        y = F.conv2d(x, w, b)
    elif stride == 1:
        y = F.conv2d(x, w, b, padding=k // 2)
    else:
        # The engine centres a strided 3x3 window on 2x+1: inputs 2x..2x+2,
        # zero past the right and bottom edges.
        y = F.conv2d(F.pad(x, (0, 1, 0, 1)), w, b, stride=stride)
    return torch.relu(y) if act == "relu" else torch.sigmoid(y)


def up(x):
    return F.interpolate(x, scale_factor=2, mode="bilinear", align_corners=False)


def unet(x):
    e1 = conv(x, params[0])
    d1 = conv(e1, params[1])
    d2 = conv(d1, params[2])
    b = conv(d2, params[3])
    e2 = conv(torch.cat([up(b), d1], 1), params[4])
    e3 = conv(torch.cat([up(e2), e1], 1), params[5])
    return conv(e3, params[6])


tile = np.fromfile(f"{folder}/input.bin", dtype=np.float32).reshape(1, size, size, 3)
x = torch.from_numpy(tile).permute(0, 3, 1, 2).contiguous(memory_format=torch.channels_last)
with torch.no_grad():
    out = unet(x)  # warm-up
    start = time.perf_counter()
    for _ in range(runs):
        out = unet(x)
    ms = (time.perf_counter() - start) * 1000.0 / runs
result = out.permute(0, 2, 3, 1).contiguous().numpy().reshape(-1)
engine = np.fromfile(f"{folder}/engine_output.bin", dtype=np.float32)
diff = float(np.max(np.abs(engine - result))) if engine.size == result.size else float("inf")
print(json.dumps({"torch_ms_per_tile": ms, "max_abs_difference": diff,
                  "torch": torch.__version__}))
