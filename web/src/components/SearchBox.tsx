import { Input } from 'antd';
import { useEffect, useRef } from 'react';

/** A search box that reports its text a moment after the last keystroke (and at once on Enter). */
export default function SearchBox({
  placeholder,
  onSearch,
  width = 240,
  delay = 300,
}: {
  placeholder: string;
  onSearch: (text: string) => void;
  width?: number;
  delay?: number;
}) {
  const timer = useRef<ReturnType<typeof setTimeout>>();
  useEffect(() => () => clearTimeout(timer.current), []);
  return (
    <Input.Search
      placeholder={placeholder}
      allowClear
      style={{ width }}
      onChange={(e) => {
        const text = e.target.value;
        clearTimeout(timer.current);
        timer.current = setTimeout(() => onSearch(text.trim()), delay);
      }}
      onSearch={(text) => {
        clearTimeout(timer.current);
        onSearch(text.trim());
      }}
    />
  );
}
