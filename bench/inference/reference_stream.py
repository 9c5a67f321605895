#!/usr/bin/python3
"""PyTorch side of the inference benchmark for a shipped network: the model
stream's layers (read by the model tool's reader) run in PyTorch on the CPU,
channels-last, with the given number of threads, on the tile the engine ran.
Prints the milliseconds per tile and the largest difference from the engine's
output as one JSON line.

    reference_stream.py <folder> <name> <stream> <size> <runs> <threads>
reads <folder>/<name>_input.bin and <folder>/<name>_output.bin."""
import json
import os
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "networks"))
import modelstream  # noqa: E402

folder, name, stream, size, runs, threads = sys.argv[1:7]
size, runs, threads = int(size), int(runs), int(threads)
torch.set_num_threads(threads)

layers = modelstream.read_stream(open(stream, "rb").read())
for layer in layers:
    if "weights" in layer and layer["type"] == "co2d":
        # [out][row][column][in] -> [out][in][row][column]
        w = np.ascontiguousarray(layer["weights"].transpose(0, 3, 1, 2))
        layer["w"] = torch.from_numpy(w).contiguous(memory_format=torch.channels_last)
        layer["b"] = torch.from_numpy(layer["biases"].copy())
    elif layer["type"] == "dens":
        layer["w"] = torch.from_numpy(np.ascontiguousarray(layer["weights"].T))
        layer["b"] = torch.from_numpy(layer["biases"].copy())


def activate(x, code):
    if code == "relu":
        return torch.relu(x)
    if code == "sigm":
        return torch.sigmoid(x)
    return x


def run(x):
    images = []
    for layer in layers:
        kind = layer["type"]
        src = images[layer["inputs"][0]] if layer["inputs"] else None
        if kind == "inpu":
            out = x
        elif kind == "co2d":
            k = layer["w"].shape[2]
            out = activate(F.conv2d(src, layer["w"], layer["b"], padding=k // 2), layer["activation"])
        elif kind == "avg2":
            out = F.avg_pool2d(src, 2)
        elif kind == "upsb":
            out = F.interpolate(src, scale_factor=2, mode="bilinear", align_corners=False)
        elif kind == "conc":
            out = torch.cat([images[i] for i in layer["inputs"]], 1)
        elif kind == "relu":
            out = torch.relu(src)
        elif kind == "subt":
            out = src - images[layer["inputs"][1]]
        elif kind == "mult":
            second = images[layer["inputs"][1]]
            out = src * second.repeat(1, src.shape[1] // second.shape[1], 1, 1)
        elif kind == "gavg":
            out = src.mean(dim=(2, 3), keepdim=True)
        elif kind == "gmax":
            out = src.amax(dim=(2, 3), keepdim=True)
        elif kind == "dens":
            flat = src.permute(0, 2, 3, 1).reshape(1, -1)[:, :layer["w"].shape[1]]
            out = activate(F.linear(flat, layer["w"], layer["b"]), layer["activation"]).reshape(1, -1, 1, 1)
        else:
            raise ValueError(kind)
        images.append(out)
    return images[-1]


tile = np.fromfile(f"{folder}/{name}_input.bin", dtype=np.float32).reshape(1, size, size, 3)
x = torch.from_numpy(tile).permute(0, 3, 1, 2).contiguous(memory_format=torch.channels_last)
with torch.no_grad():
    out = run(x)  # warm-up
    start = time.perf_counter()
    cpu_start = time.process_time()
    for _ in range(runs):
        out = run(x)
    ms = (time.perf_counter() - start) * 1000.0 / runs
    cpu_ms = (time.process_time() - cpu_start) * 1000.0 / runs
result = out.permute(0, 2, 3, 1).contiguous().numpy().reshape(-1)
engine = np.fromfile(f"{folder}/{name}_output.bin", dtype=np.float32)
diff = float(np.max(np.abs(engine - result))) if engine.size == result.size else float("inf")
print(json.dumps({"torch_ms_per_tile": ms, "torch_cpu_ms_per_tile": cpu_ms, "max_abs_difference": diff, "threads": threads,
                  "torch": torch.__version__}))
