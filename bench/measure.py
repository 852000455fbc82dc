"""One run of every measurement, in the order that keeps them apart: set-up
time against both stand-ins, memory after set-up, the idle cost and memory
over lock cycles, and scaling; gathered into one Results record."""

from bench.context import machine
from bench.harness import SESSION, bench_rig, log
from bench.idle import measure_idle, measure_plain_memory, memory_points
from bench.results import Results
from bench.scaling import measure_keys, measure_sessions
from bench.setup_time import measure_setup, setup_figures


def log_setup(figures):
    log(f'  quendrel {figures["quendrel"]["done"]["median"]:.2f} ms, busctl '
        f'{figures["busctl"]["done"]["median"]:.2f} ms, floor '
        f'{figures["floor"]["done"]["median"]:.2f} ms')


def measure(binary, tools, settings):
    """Measure the quendrel binary with the helpers built in tools."""
    context = machine()
    with bench_rig(binary, tools) as bench:
        bus = bench.rig.start_bus()
        stub = bench.rig.start_logind(bus)
        stub.add_session(SESSION)
        fast_bus = bench.rig.start_bus()

        log(f'set-up against the rig\'s stand-in, {settings.runs} runs of each')
        setup = setup_figures(measure_setup(bench, bus, SESSION, settings.runs, extras=True))
        log_setup(setup)
        log(f'set-up against the bench stand-in, {settings.runs} runs of each')
        bench.start_standin(fast_bus, 1)
        setup_fast = setup_figures(measure_setup(bench, fast_bus, 'c0', settings.runs,
                                                 extras=False))
        bench.stop_standin()
        log_setup(setup_fast)

        log('memory after set-up, plain')
        memory_plain = measure_plain_memory(bench)

        log(f'idle cost: {settings.idle_cycles} lock cycles at x{settings.idle_speed}')
        idle_fast = measure_idle(bench, stub, settings.idle_speed, [1, 1 + settings.idle_cycles],
                                 settle=0.03 * 1000 / settings.idle_speed)
        log(f'idle cost and memory: {settings.memory_cycles} lock cycles at '
            f'x{settings.memory_speed}')
        idle_long = measure_idle(bench, stub, settings.memory_speed,
                                 memory_points(settings.memory_cycles), settle=0.005)

        log('scaling with the session list')
        sessions, mock = measure_sessions(bench, fast_bus, settings.scale_runs, stub)
        log('scaling with the key file')
        keys = measure_keys(bench, bus, settings.scale_runs)
    return Results(settings=settings, context=context, setup=setup, setup_fast=setup_fast,
                   memory_plain=memory_plain, idle_fast=idle_fast, idle_long=idle_long,
                   sessions=sessions, mock=mock, keys=keys)
