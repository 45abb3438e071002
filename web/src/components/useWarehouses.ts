import { App } from 'antd';
import { useEffect, useState } from 'react';
import { listWarehouses, type Warehouse } from '../api/warehouse';
import { rowsOf } from './usePagedList';

/** The tenant's warehouses, with a warning toast when they cannot be read. */
export function useWarehouses(failure = '仓库数据加载失败') {
  const { message } = App.useApp();
  const [warehouses, setWarehouses] = useState<Warehouse[]>([]);
  const [loaded, setLoaded] = useState(false);
  useEffect(() => {
    let alive = true;
    listWarehouses()
      .then((r) => alive && setWarehouses(rowsOf(r.data)))
      .catch(() => alive && message.warning(failure))
      .finally(() => alive && setLoaded(true));
    return () => {
      alive = false;
    };
  }, [message, failure]);
  return { warehouses, loaded };
}
