"""The training loop shared by every task: batches made in worker processes from the step
number (so a resumed run sees the same data as an uninterrupted one), AdamW with warm-up and
cosine decay, a checkpoint every few steps (written to a temporary file, then renamed), a
validation loss on fixed examples, the best weights kept, a tab-separated loss log and a
progress bar. SIGINT/SIGTERM or the time budget stop the run at a step boundary with a
checkpoint, and the best weights are exported.

With `ranks` > 1 the step runs in that many processes, each on its own batch and its own share
of the CPUs, and their gradients are averaged before the one update all of them apply: a
PyTorch step on small sequential layers uses few threads well, so several processes of a few
threads each get through far more examples than one process with all of them. This process
is rank 0 and does all the writing; the others follow it."""

from __future__ import annotations

import dataclasses
import json
import math
import os
import signal
import socket
import time
from typing import Any, Protocol

import numpy as np
import torch


@dataclasses.dataclass
class TrainConfig:
    out: str  # run directory: checkpoint.pt, best.pt, loss.tsv
    export: str  # container written from the best weights
    steps: int = 3000
    batch: int = 8
    seconds: float = 2.0
    lr: float = 1e-3
    min_lr: float = 1e-4
    warmup: int = 100
    weight_decay: float = 1e-4
    clip: float = 1.0
    threads: int = 7  # per rank
    workers: int = 2  # batch-making processes per rank
    ranks: int = 1  # processes stepping together, gradients averaged (batch per rank)
    checkpoint_every: int = 50
    validate_every: int = 200
    validation_batches: int = 4
    max_minutes: float = 0.0  # 0: no time budget
    stop_at: int = 0  # 0: run the whole schedule; else stop (with a checkpoint) at this step
    init: str = ""  # weights (a checkpoint or best.pt) a fresh run starts from
    snapshot_every: int = 0  # keep the weights of every N-th step as snap_N.pt (0: none)
    seed: int = 0
    task: dict = dataclasses.field(default_factory=dict)  # the task's own settings


def load_config(path: str, **overrides) -> TrainConfig:
    with open(path) as f:
        raw = json.load(f)
    base = os.path.dirname(os.path.abspath(path))
    raw.update({k: v for k, v in overrides.items() if v is not None})
    cfg = TrainConfig(**raw)
    # paths in the file are relative to the file
    cfg.out = os.path.normpath(os.path.join(base, cfg.out))
    cfg.export = os.path.normpath(os.path.join(base, cfg.export))
    if cfg.init:
        cfg.init = os.path.normpath(os.path.join(base, cfg.init))
    cfg.task = {k: (_rel(base, v) if k.endswith(("_dir", "_file", "_files")) else v)
                for k, v in cfg.task.items()}
    return cfg


def _rel(base: str, v):
    if isinstance(v, list):
        return [os.path.normpath(os.path.join(base, p)) for p in v]
    return os.path.normpath(os.path.join(base, v))


class Task(Protocol):
    name: str

    def setup(self, cfg: TrainConfig) -> None: ...
    def network(self, cfg: TrainConfig) -> torch.nn.Module: ...
    def batch(self, rng: np.random.Generator, cfg: TrainConfig, validation: bool) -> Any: ...
    def loss(self, net: torch.nn.Module, batch: Any) -> tuple[torch.Tensor, dict]: ...
    def export(self, net: torch.nn.Module, cfg: TrainConfig, path: str, summary: dict) -> None: ...


class _Batches(torch.utils.data.Dataset):
    """Batch `i` of a rank is made from a generator seeded by (seed, i, rank): workers need no
    coordination and resuming at step k continues the same sequence. Rank 0's batches are
    those of a single-process run."""

    def __init__(self, task: Task, cfg: TrainConfig, validation: bool = False, rank: int = 0):
        self.task, self.cfg, self.validation, self.rank = task, cfg, validation, rank

    def __len__(self):
        return 1 << 30

    def __getitem__(self, i):
        salt = 7919 if self.validation else 0
        key = [self.cfg.seed, salt, int(i)] + ([self.rank] if self.rank else [])
        return self.task.batch(np.random.default_rng(key), self.cfg, self.validation)


def learning_rate(cfg: TrainConfig, step: int) -> float:
    if step < cfg.warmup:
        return cfg.lr * (step + 1) / cfg.warmup
    p = min(1.0, (step - cfg.warmup) / max(1, cfg.steps - cfg.warmup))
    return cfg.min_lr + 0.5 * (cfg.lr - cfg.min_lr) * (1 + math.cos(math.pi * p))


def _save(path: str, obj) -> None:
    tmp = path + ".tmp"
    torch.save(obj, tmp)
    os.replace(tmp, path)


def export_weights(task: Task, cfg: TrainConfig, weights: str) -> dict:
    """Exports the network of a checkpoint or best-weights file with the configuration's
    task settings, without training."""
    torch.set_num_threads(cfg.threads)
    net = task.network(cfg)
    state = torch.load(weights, weights_only=False)
    net.load_state_dict(state["net"])
    net.eval()
    summary = dict(task=task.name, steps=state["step"], weights=os.path.abspath(weights),
                   parameters=sum(p.numel() for p in net.parameters()))
    task.export(net, cfg, cfg.export, summary)
    return summary


def _start(task: Task, cfg: TrainConfig):
    """The network and optimiser of step 0, of the run's checkpoint, or of `init`; every rank
    builds the same ones."""
    torch.set_num_threads(cfg.threads)
    torch.manual_seed(cfg.seed)
    task.setup(cfg)
    net = task.network(cfg)
    opt = torch.optim.AdamW(net.parameters(), lr=cfg.lr, weight_decay=cfg.weight_decay)
    step, best, elapsed = 0, math.inf, 0.0
    ckpt_path = os.path.join(cfg.out, "checkpoint.pt")
    if os.path.exists(ckpt_path):
        state = torch.load(ckpt_path, weights_only=False)
        net.load_state_dict(state["net"])
        opt.load_state_dict(state["opt"])
        step, best, elapsed = state["step"], state["best"], state["elapsed"]
    elif cfg.init:  # fine-tuning: its weights, a fresh optimiser and schedule
        net.load_state_dict(torch.load(cfg.init, weights_only=False)["net"])
    return net, opt, step, best, elapsed


def _loader(task: Task, cfg: TrainConfig, step: int, rank: int):
    return torch.utils.data.DataLoader(
        _Batches(task, cfg, rank=rank), batch_size=None, num_workers=cfg.workers,
        sampler=range(step, cfg.steps), prefetch_factor=4 if cfg.workers else None,
        persistent_workers=False)


def _cpu_share(rank: int, ranks: int, cpus: list[int]) -> None:
    """Pins this process (and the batch workers it starts) to its slice of `cpus`."""
    if ranks > 1 and len(cpus) >= ranks:
        k = len(cpus) // ranks
        os.sched_setaffinity(0, cpus[rank * k:(rank + 1) * k])


def _update(net, opt, cfg: TrainConfig, loss: torch.Tensor, ranks: int) -> float:
    """Backward, gradients averaged over the ranks (with the loss), clipped, one AdamW step;
    returns the mean loss."""
    import torch.distributed as dist

    opt.zero_grad(set_to_none=True)
    loss.backward()
    params = [p for p in net.parameters() if p.requires_grad]
    mean = float(loss.detach())
    if ranks > 1:
        grads = [p.grad if p.grad is not None else torch.zeros_like(p) for p in params]
        flat = torch.cat([g.reshape(-1) for g in grads] + [loss.detach().reshape(1)])
        dist.all_reduce(flat)
        flat /= ranks
        off = 0
        for p in params:
            n = p.numel()
            p.grad = flat[off:off + n].view_as(p).clone()
            off += n
        mean = float(flat[-1])
    torch.nn.utils.clip_grad_norm_(params, cfg.clip)
    opt.step()
    return mean


def _step(task: Task, net, opt, cfg: TrainConfig, batch, step: int, ranks: int):
    """Step `step` on this rank's batch, in the same order of collectives on every rank (the
    gradients, then rank 0's weights at each checkpoint); returns (rate, mean loss, parts)."""
    lr = learning_rate(cfg, step)
    for g in opt.param_groups:
        g["lr"] = lr
    loss, parts = task.loss(net, batch)
    mean = _update(net, opt, cfg, loss, ranks)
    if ranks > 1 and (step + 1) % cfg.checkpoint_every == 0:
        _resync(net)
    return lr, mean, parts


def _resync(net) -> None:
    """Rank 0's weights to every rank: rounding in the clipping norm may differ by a bit."""
    import torch.distributed as dist

    with torch.no_grad():
        for t in net.state_dict().values():
            if t.is_floating_point():
                dist.broadcast(t, 0)


def _keep_going(go: bool) -> bool:
    """Rank 0's decision to take another step, told to every rank."""
    import torch.distributed as dist

    flag = torch.tensor([1 if go else 0], dtype=torch.int32)
    dist.broadcast(flag, 0)
    return bool(flag.item())


def _join(rank: int, ranks: int, port: int) -> None:
    import torch.distributed as dist

    dist.init_process_group("gloo", init_method=f"tcp://127.0.0.1:{port}", rank=rank,
                            world_size=ranks)


def _follow(task: Task, cfg: TrainConfig, rank: int, port: int, cpus: list[int]) -> None:
    """A rank other than 0: the same start, its own batches, rank 0's decisions."""
    import torch.distributed as dist

    for s in (signal.SIGINT, signal.SIGTERM):
        signal.signal(s, signal.SIG_IGN)  # rank 0 decides when to stop
    _cpu_share(rank, cfg.ranks, cpus)
    net, opt, step, _, _ = _start(task, cfg)
    _join(rank, cfg.ranks, port)
    net.train()
    try:
        go = _keep_going(True)
        loader = iter(_loader(task, cfg, step, rank))
        while go:
            _step(task, net, opt, cfg, next(loader), step, cfg.ranks)
            step += 1
            go = _keep_going(True)
    finally:
        dist.destroy_process_group()


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run(task: Task, cfg: TrainConfig, fresh: bool = False, progress: bool = True) -> dict:
    """Trains (or resumes) and exports; returns the summary also written to summary.json."""
    from tqdm import tqdm

    os.makedirs(cfg.out, exist_ok=True)
    ckpt_path = os.path.join(cfg.out, "checkpoint.pt")
    best_path = os.path.join(cfg.out, "best.pt")
    log_path = os.path.join(cfg.out, "loss.tsv")
    if fresh:
        for p in (ckpt_path, best_path, log_path):
            if os.path.exists(p):
                os.remove(p)
    ranks, followers = max(1, int(cfg.ranks)), []
    if ranks > 1:
        import torch.multiprocessing as mp

        port, cpus = _free_port(), sorted(os.sched_getaffinity(0))
        ctx = mp.get_context("spawn")
        # not daemons: a rank starts its own batch workers
        followers = [ctx.Process(target=_follow, args=(task, cfg, r, port, cpus))
                     for r in range(1, ranks)]
        for f in followers:
            f.start()
        _cpu_share(0, ranks, cpus)
    net, opt, step, best, elapsed = _start(task, cfg)
    if ranks > 1:
        _join(0, ranks, port)
        _keep_going(step < cfg.steps)
    new_log = not os.path.exists(log_path)
    log = open(log_path, "a")
    if new_log:
        log.write("step\tseconds\tlr\tloss\tparts\tvalidation\n")

    def checkpoint():
        _save(ckpt_path, dict(net=net.state_dict(), opt=opt.state_dict(), step=step, best=best,
                              elapsed=elapsed))

    validation = [_Batches(task, cfg, True)[i] for i in range(cfg.validation_batches)]

    def validate() -> float:
        net.eval()
        with torch.no_grad():
            v = float(np.mean([float(task.loss(net, b)[0]) for b in validation]))
        net.train()
        return v

    stop = {"now": False}

    def on_signal(signum, frame):
        stop["now"] = True

    old = {s: signal.signal(s, on_signal) for s in (signal.SIGINT, signal.SIGTERM)}
    loader = _loader(task, cfg, step, 0)
    bar = tqdm(total=cfg.steps, initial=step, unit="step", desc=task.name, disable=not progress,
               smoothing=0.05)
    started = time.monotonic() - elapsed
    budget = cfg.max_minutes * 60 if cfg.max_minutes > 0 else math.inf

    def halted() -> bool:
        return stop["now"] or elapsed > budget or bool(cfg.stop_at and step >= cfg.stop_at)
    net.train()
    try:
        for batch in loader:
            lr, mean, parts = _step(task, net, opt, cfg, batch, step, ranks)
            step += 1
            elapsed = time.monotonic() - started
            val = ""
            if step % cfg.validate_every == 0 or step == cfg.steps:
                v = validate()
                val = f"{v:.5f}"
                if v < best:
                    best = v
                    _save(best_path, dict(net=net.state_dict(), step=step, validation=v))
            log.write(f"{step}\t{elapsed:.1f}\t{lr:.2e}\t{mean:.5f}\t"
                      f"{json.dumps({k: round(float(x), 5) for k, x in parts.items()})}\t{val}\n")
            log.flush()
            bar.set_postfix(loss=f"{mean:.4f}", best=f"{best:.4f}")
            bar.update(1)
            if step % cfg.checkpoint_every == 0:
                checkpoint()
            if cfg.snapshot_every and step % cfg.snapshot_every == 0:
                _save(os.path.join(cfg.out, f"snap_{step}.pt"), dict(net=net.state_dict(),
                                                                     step=step))
            done = halted()
            if ranks > 1:
                _keep_going(not done and step < cfg.steps)
            if done:
                break
    finally:
        bar.close()
        for s, h in old.items():
            signal.signal(s, h)
        if ranks > 1:
            import torch.distributed as dist

            dist.destroy_process_group()
            for f in followers:
                f.join(timeout=60)
                if f.is_alive():
                    f.terminate()
    if not os.path.exists(best_path) or halted() or step == cfg.steps:
        v = validate()
        if v < best or not os.path.exists(best_path):
            best = v
            _save(best_path, dict(net=net.state_dict(), step=step, validation=v))
    checkpoint()
    log.close()
    best_state = torch.load(best_path, weights_only=False)
    net.load_state_dict(best_state["net"])
    net.eval()
    summary = dict(task=task.name, steps=step, best_step=best_state["step"],
                   best_validation=best_state["validation"], minutes=elapsed / 60,
                   threads=cfg.threads, ranks=ranks, batch=cfg.batch, seconds=cfg.seconds,
                   parameters=sum(p.numel() for p in net.parameters()))
    task.export(net, cfg, cfg.export, summary)
    with open(os.path.join(cfg.out, "summary.json"), "w") as f:
        json.dump(summary, f, indent=1)
    return summary
