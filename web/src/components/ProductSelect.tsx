import { App, Select, Spin } from 'antd';
import { useEffect, useMemo, useRef, useState } from 'react';
import { listProducts, type Product } from '../api/product';
import { readFailureText } from '../api/refusal';
import { itemsOf } from './usePagedList';

export const productLabel = (code: unknown, name: unknown) => [code, name].filter((x) => x).join(' ');

/**
 * A product choice that searches on the server as the user types. The current
 * value keeps its own label (code and name) even when the search does not list it.
 */
export default function ProductSelect({
  value,
  currentLabel,
  onPick,
  onClear,
  placeholder = '搜索选择商品...',
  style,
  pageSize = 50,
}: {
  value?: string;
  currentLabel?: string;
  onPick: (p: Product) => void;
  onClear?: () => void;
  placeholder?: string;
  style?: React.CSSProperties;
  pageSize?: number;
}) {
  const { message } = App.useApp();
  const [found, setFound] = useState<Product[]>([]);
  const [loading, setLoading] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout>>();
  const seq = useRef(0);

  const search = (keyword: string) => {
    const mine = ++seq.current;
    setLoading(true);
    listProducts({ page: 1, page_size: pageSize, keyword })
      .then((r) => mine === seq.current && setFound(itemsOf(r.data)))
      .catch((err) => mine === seq.current && message.warning(readFailureText(err, 'GoodsView', '搜索商品失败')))
      .finally(() => mine === seq.current && setLoading(false));
  };

  useEffect(() => () => clearTimeout(timer.current), []);

  const options = useMemo(() => {
    const list = found.map((p) => ({ value: p.id, label: productLabel(p.product_code, p.product_name) }));
    if (value && !found.some((p) => p.id === value)) list.unshift({ value, label: currentLabel || value });
    return list;
  }, [found, value, currentLabel]);

  return (
    <Select
      showSearch
      allowClear={!!onClear}
      value={value || undefined}
      placeholder={placeholder}
      style={style}
      filterOption={false}
      options={options}
      notFoundContent={loading ? <Spin size="small" /> : null}
      onDropdownVisibleChange={(open) => open && found.length === 0 && search('')}
      onSearch={(text) => {
        clearTimeout(timer.current);
        timer.current = setTimeout(() => search(text.trim()), 300);
      }}
      onChange={(id) => {
        if (!id) {
          onClear?.();
          return;
        }
        const p = found.find((x) => x.id === id);
        if (p) onPick(p);
      }}
    />
  );
}
