import { useEffect, useRef, useState, useCallback } from 'preact/hooks';

export function useForceUpdate() {
  const [, set] = useState(0);
  return useCallback(() => set((x) => x + 1), []);
}

// Runs fn at once and then every ms; a run does not start while the previous
// one is still going. Stops when the view goes.
export function usePoll(fn, ms) {
  const ref = useRef(fn);
  ref.current = fn;
  useEffect(() => {
    let busy = false;
    const run = async () => {
      if (busy) return;
      busy = true;
      try { await ref.current(); } catch { /* a poll shows its own failures */ } finally { busy = false; }
    };
    run();
    const t = setInterval(run, ms);
    return () => clearInterval(t);
  }, [ms]);
}

// Like usePoll, but runs may overlap (the queue runners: a claimed request is
// never handed out twice, and a launch may wait long for the spawn lock).
export function useInterval(fn, ms) {
  const ref = useRef(fn);
  ref.current = fn;
  useEffect(() => {
    ref.current();
    const t = setInterval(() => ref.current(), ms);
    return () => clearInterval(t);
  }, [ms]);
}
