#!/usr/bin/python3
"""Builds, trains and exports the two networks of the plug-in into resources/:
  Velk.cnn, Velk.ref                              blemish network and its reference pair
  regression_facesize.cnn, regression_facesize.ref  face-size network and its pair
Every random choice comes from fixed seeds. Run with Debian's /usr/bin/python3 after
tools/networks/setup.sh. Training runs on the CPU with at most 4 threads.

  build_models.py [--only velk|facesize] [--velk-steps N] [--face-steps N] [--work DIR]
  build_models.py --only velk --velk-init resources/Velk.cnn --velk-lr 1e-3   fine-tune the committed Velk
  build_models.py --finish-velk     set the operating point of the last Velk checkpoint and export it
  build_models.py --finish-velk --velk-init resources/Velk.cnn   the same for the committed Velk
"""
import argparse
import os
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import modelstream  # noqa: E402

ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
RESOURCES = os.path.join(ROOT, "resources")
TIMESTAMP = 20261215
SEED_VELK = 1101
SEED_FACE = 2202


def log(text):
    print(text, flush=True)


def export(net, name, reference_image, work, folder=None):
    """Writes name.cnn and name.ref into folder (the bundle's resources unless told) and
    the network's state into work."""
    folder = folder or RESOURCES
    data = net.export(TIMESTAMP)
    with torch.no_grad():
        x = torch.from_numpy(reference_image).permute(2, 0, 1)[None]
        expected = net(x)
        expected = expected.reshape(1, 1, -1).numpy() if expected.dim() == 2 else expected[0].permute(1, 2, 0).numpy()
    engine_like = modelstream.run_stream(data, reference_image)
    gap = float(np.abs(engine_like - expected).max())
    log("%s: %d bytes, torch vs stream re-run max difference %.2e" % (name, len(data), gap))
    # PyTorch computes in single precision, the stream's re-run in double; the ratio input's
    # gain of up to 50 on dark pixels widens the gap to about 1e-5
    if gap > 5e-5:
        raise SystemExit("export of %s does not reproduce the network" % name)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name + ".cnn"), "wb") as f:
        f.write(data)
    modelstream.write_reference(os.path.join(folder, name + ".ref"), reference_image, engine_like)
    os.makedirs(work, exist_ok=True)
    torch.save(net.state_dict(), os.path.join(work, name + ".pt"))


def velk_checkpoint(net, step, work):
    """Keeps the blemish network's state at this step in the work folder (Velk.pt is the
    latest, which --finish-velk tunes and exports)."""
    state = net.state_dict()
    torch.save(state, os.path.join(work, "Velk.pt"))
    torch.save(state, os.path.join(work, "Velk-step%d.pt" % step))
    log("velk checkpoint at step %d" % step)


def load_velk(path):
    """The blemish network from a checkpoint of an earlier run (.pt) or a model stream."""
    import velk
    if path.endswith(".pt"):
        return velk.VelkNet.from_state(torch.load(path))
    return velk.load(path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--only", choices=["velk", "facesize"])
    parser.add_argument("--velk-steps", type=int, default=2400)
    parser.add_argument("--face-steps", type=int, default=6000)
    parser.add_argument("--face-workers", type=int, default=2, help="processes that make the compositions")
    parser.add_argument("--face-resume", action="store_true",
                        help="go on from the last face-size checkpoint state of --work")
    parser.add_argument("--face-init", help="a face-size checkpoint state (.pt) or model stream to start a new "
                                            "schedule from")
    parser.add_argument("--face-lr", type=float, default=2e-3)
    parser.add_argument("--face-calibrate", action="store_true",
                        help="calibrate and export the best face-size checkpoint of --work instead of training")
    parser.add_argument("--face-small-tiles", type=float, default=0.0,
                        help="share of the training's shuffled-face decoys made 16 to 48 canvas pixels wide")
    parser.add_argument("--face-faceapi", type=float, default=0.0,
                        help="share of the training's pasted faces and whole-photo crops from the face-api group photos")
    parser.add_argument("--face-minutes", type=float,
                        help="train the face-size network for at most this long: the schedule ends with the steps or "
                             "the time, whichever comes first")
    parser.add_argument("--face-fine", action="store_true",
                        help="a detector at 64 x 64 as well: in a fresh network, or added silent to a --face-init "
                             "model stream without one")
    parser.add_argument("--face-seed", type=int, default=SEED_FACE,
                        help="seed of the training batches (the validation and reference seeds stay fixed)")
    parser.add_argument("--work", default="/tmp/velk-networks")
    parser.add_argument("--finish-velk", action="store_true",
                        help="set the operating point of the last Velk checkpoint of --work and export it instead of training")
    parser.add_argument("--threads", type=int, default=3, help="torch threads (at most 4)")
    parser.add_argument("--velk-init", help="model stream or checkpoint (.pt) of Velk to start training from (default: a fresh network)")
    parser.add_argument("--velk-lr", type=float, default=3e-3)
    parser.add_argument("--velk-patch", type=int, default=128)
    parser.add_argument("--velk-batch", type=int, default=12)
    parser.add_argument("--velk-seed", type=int, default=SEED_VELK,
                        help="seed of the training samples (the tuning and reference seeds stay fixed)")
    parser.add_argument("--velk-focus", type=float, default=0.0,
                        help="share of training blemishes of 2.5 to 8 pixels at 7 to 20 %% contrast")
    parser.add_argument("--velk-procedural", type=float, default=0.35,
                        help="share of training samples of procedural skin")
    parser.add_argument("--velk-camera", type=float, default=0.0,
                        help="share of the photo samples made at camera scale and box-reduced by 1 to 5")
    parser.add_argument("--velk-faceapi", type=float, default=0.5,
                        help="share of the camera-scale samples from the face-api group photos")
    parser.add_argument("--velk-minutes", type=float,
                        help="train for at most this long: the schedule ends with the steps or the time, whichever "
                             "comes first")
    parser.add_argument("--velk-ratio", action="store_true",
                        help="add the ratio input (contrast over the local mean) to --velk-init or the fresh network")
    parser.add_argument("--velk-deep", action="store_true",
                        help="add a fourth level at 1/8 resolution to --velk-init or the fresh network")
    parser.add_argument("--velk-cast", type=float, default=0.0,
                        help="share of training samples under light of another colour and exposure")
    parser.add_argument("--velk-near", type=float, default=0.0,
                        help="share of the camera-scale samples with their blemishes near the skin's edge")
    parser.add_argument("--velk-positive-weight", type=float, default=3.0,
                        help="weight of a blemish pixel in the training loss against a clean one's 1")
    parser.add_argument("--velk-widths", help="channels at full, 1/2 and 1/4 resolution, as 8,16,32; "
                        "a narrower --velk-init is widened to them")
    args = parser.parse_args()
    torch.set_num_threads(max(1, min(4, args.threads)))
    os.makedirs(args.work, exist_ok=True)
    os.makedirs(RESOURCES, exist_ok=True)
    if args.face_calibrate:
        import facesize
        net = facesize.FaceSizeNet.from_state(torch.load(os.path.join(args.work, "regression_facesize.pt")))
        facesize.calibrate(net.eval(), SEED_FACE + 6000, log, faceapi=args.face_faceapi)
        export(net, "regression_facesize", facesize.reference_input(SEED_FACE + 7), args.work + "/calibrated")
        return
    if args.finish_velk:
        import tune
        import velk
        net = load_velk(args.velk_init or os.path.join(args.work, "Velk.pt"))
        tune.tune_bias(net, SEED_VELK + 13, log)
        export(net, "Velk", velk.reference_input(SEED_VELK + 7), args.work + "/finished")
        return
    if args.only in (None, "velk"):
        import tune
        import velk
        reference = velk.reference_input(SEED_VELK + 7)
        start = load_velk(args.velk_init) if args.velk_init else None
        widths = tuple(int(n) for n in args.velk_widths.split(",")) if args.velk_widths else None
        if start is not None and widths and widths != start.widths:
            start = velk.widened(start, *widths)
        elif start is None and widths:
            start = velk.fresh(*widths)
        if args.velk_ratio or args.velk_deep:
            start = velk.extended(start if start is not None else velk.fresh(), args.velk_ratio, args.velk_deep)
        if start is not None:
            start.train()
        velk.PATCH = args.velk_patch
        velk.FOCUS, velk.PROCEDURAL = args.velk_focus, args.velk_procedural
        velk.CAMERA, velk.FACEAPI = args.velk_camera, args.velk_faceapi
        velk.CAST, velk.NEAR = args.velk_cast, args.velk_near
        velk.POSITIVE_WEIGHT = args.velk_positive_weight
        net = velk.train(args.velk_steps, args.velk_seed, log, net=start, lr=args.velk_lr, batch=args.velk_batch,
                         checkpoint=lambda n, step: velk_checkpoint(n, step, args.work),
                         seconds=60 * args.velk_minutes if args.velk_minutes else None)
        torch.save(net.state_dict(), os.path.join(args.work, "Velk-uncalibrated.pt"))
        tune.tune_bias(net, SEED_VELK + 13, log)
        export(net, "Velk", reference, args.work)
    if args.only in (None, "facesize"):
        import facesize
        reference = facesize.reference_input(SEED_FACE + 7)
        best = [None]

        def face_checkpoint(net, step, score, state):
            # keep the checkpoint that classes the validation compositions best, less
            # face-free pictures let through and, once more, pictures with a face answered
            # "no face" (the engine then reduces the photo the most)
            torch.save(state, os.path.join(args.work, "regression_facesize-state.pt"))
            torch.save(state["net"], os.path.join(args.work, "regression_facesize-step%d.pt" % step))
            accuracy, empty_above = score[:2]
            missed = score[3] if len(score) > 3 and score[3] is not None else 0.0
            value = accuracy - empty_above - missed
            if best[0] is None or value > best[0]:
                best[0] = value
                # into the work folder: the bundle only receives the calibrated export
                # of the finished run
                log("facesize step %d: best so far, exported into %s" % (step, args.work))
                export(net, "regression_facesize", reference, args.work, folder=args.work)

        state = init = None
        if args.face_resume:
            state = torch.load(os.path.join(args.work, "regression_facesize-state.pt"))
        # weights read back from a stream, or trained on from there, have their
        # normalisations folded in and keep them fixed
        fixed_norm = False
        if args.face_init and not args.face_init.endswith(".pt"):
            start = facesize.load(args.face_init)
            if args.face_fine and not start.fine:
                start = facesize.with_fine_detector(start)
            init, fixed_norm = start.state_dict(), True
        elif args.face_init:
            start = torch.load(args.face_init)
            init, fixed_norm = start["net"], start.get("fixed_norm", False)
        facesize.train(args.face_steps, args.face_seed, log, lr=args.face_lr, checkpoint=face_checkpoint,
                       workers=args.face_workers, start_state=state, init_weights=init,
                       validation_seed=SEED_FACE + 5000, fixed_norm=fixed_norm,
                       small_tiles=args.face_small_tiles, faceapi=args.face_faceapi,
                       seconds=60 * args.face_minutes if args.face_minutes else None, fine=args.face_fine)
        # the best checkpoint, with the dead zone that silences pictures without a face
        net = facesize.FaceSizeNet.from_state(torch.load(os.path.join(args.work, "regression_facesize.pt")))
        facesize.calibrate(net.eval(), SEED_FACE + 6000, log, faceapi=args.face_faceapi)
        export(net, "regression_facesize", reference, args.work + "/calibrated")


if __name__ == "__main__":
    main()
