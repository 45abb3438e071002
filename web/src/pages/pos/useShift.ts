import { App } from 'antd';
import { useCallback, useEffect, useState } from 'react';
import { errorText } from '../../api/errors';
import { getCurrentShift, type PosShift } from '../../api/pos';
import { isRefused } from '../../api/refusal';

/** The cashier's current shift, read when the till opens. */
export function useShift() {
  const { message } = App.useApp();
  const [shift, setShift] = useState<PosShift | null>(null);
  // 'none': the cashier has no open shift; 'unknown': it could not be read; 'refused': the user may not
  // read it. Selling goes on without a shift in the last two.
  const [state, setState] = useState<'loading' | 'open' | 'none' | 'unknown' | 'refused'>('loading');
  const load = useCallback(async () => {
    try {
      const res = await getCurrentShift();
      if (res.data?.id) {
        setShift(res.data);
        setState('open');
      } else {
        setShift(null);
        setState('none');
      }
    } catch (err) {
      setShift(null);
      const status = (err as { status?: number }).status;
      if (status === 404) setState('none');
      else if (isRefused(err)) setState('refused');
      else {
        setState('unknown');
        message.warning(errorText(err, '读取当前班次失败'));
      }
    }
  }, [message]);
  useEffect(() => {
    void load();
  }, [load]);
  return { shift, state, setShift, setState, reload: load };
}
