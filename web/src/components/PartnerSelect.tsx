import { Select, Spin } from 'antd';
import { useEffect, useMemo, useRef, useState } from 'react';
import { searchPartners, type Partner } from '../api/partner';
import { useLatest } from './useLatest';
import { rowsOf } from './usePagedList';

/**
 * A partner choice that searches on the server. Each of the given partner types
 * is asked for (the search matches a type by containment, so "both" needs its
 * own request); the current value keeps its stored name.
 */
export default function PartnerSelect({
  types,
  value,
  currentName,
  onChange,
  placeholder,
  style,
  limit = 50,
}: {
  types: string[];
  value?: string;
  currentName?: string;
  onChange: (p: { id: string; name: string } | null) => void;
  placeholder?: string;
  style?: React.CSSProperties;
  limit?: number;
}) {
  const [found, setFound] = useState<Partner[]>([]);
  const [loading, setLoading] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout>>();
  const seq = useRef(0);
  const typeKey = types.join(',');

  const search = (keyword: string) => {
    const mine = ++seq.current;
    setLoading(true);
    Promise.allSettled(
      typeKey.split(',').map((t) => searchPartners({ keyword: keyword || undefined, partner_type: t, limit })),
    )
      .then((answers) => {
        if (mine !== seq.current) return;
        const seen = new Set<string>();
        const all: Partner[] = [];
        for (const a of answers) {
          if (a.status !== 'fulfilled') continue;
          for (const p of rowsOf(a.value.data)) {
            if (!seen.has(p.id)) {
              seen.add(p.id);
              all.push(p);
            }
          }
        }
        setFound(all);
      })
      .finally(() => mine === seq.current && setLoading(false));
  };

  const searchNow = useLatest(search);
  useEffect(() => {
    searchNow.current('');
    return () => clearTimeout(timer.current);
    // A new type set asks again.
  }, [typeKey, searchNow]);

  const options = useMemo(() => {
    const list = found.map((p) => ({ value: p.id, label: p.partner_name }));
    if (value && !found.some((p) => p.id === value)) list.unshift({ value, label: currentName || value });
    return list;
  }, [found, value, currentName]);

  return (
    <Select
      showSearch
      allowClear
      value={value || undefined}
      placeholder={placeholder}
      style={style}
      filterOption={false}
      options={options}
      notFoundContent={loading ? <Spin size="small" /> : null}
      onSearch={(text) => {
        clearTimeout(timer.current);
        timer.current = setTimeout(() => search(text.trim()), 300);
      }}
      onChange={(id: string | undefined) => {
        if (!id) return onChange(null);
        const opt = options.find((o) => o.value === id);
        onChange({ id, name: opt?.label ?? '' });
      }}
    />
  );
}
