import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import { App as AntApp } from 'antd';
import { describe, expect, it, vi } from 'vitest';
import CsvTransferButtons from './CsvTransferButtons';

function setup(result: unknown, exportFn = vi.fn().mockResolvedValue(undefined)) {
  const onImport = vi.fn().mockResolvedValue({ data: result });
  const onImported = vi.fn();
  const view = render(
    <AntApp>
      <CsvTransferButtons onExport={exportFn} onImport={onImport} onImported={onImported} />
    </AntApp>,
  );
  const input = view.container.querySelector('input[type="file"]') as HTMLInputElement;
  const file = new File(['h\nx,y\n'], 'p.csv', { type: 'text/csv' });
  return { onImport, onImported, exportFn, input, file };
}

describe('CsvTransferButtons', () => {
  it('posts the chosen file and lists the failed rows', async () => {
    const { onImport, onImported, input, file } = setup({
      success: 1,
      skipped: 0,
      failed: 1,
      errors: [{ line: 2, msg: '创建失败: code taken' }],
    });
    fireEvent.change(input, { target: { files: [file] } });
    await waitFor(() => expect(onImport).toHaveBeenCalledWith(file));
    expect((await screen.findAllByText('导入完成：成功 1 条，跳过 0 条，失败 1 条')).length).toBeGreaterThan(0);
    expect(screen.getByText(/第 2 行：创建失败: code taken/)).toBeTruthy();
    expect(onImported).toHaveBeenCalledTimes(1);
  });

  it('does not reload when nothing was created', async () => {
    const { onImport, onImported, input, file } = setup({ success: 0, skipped: 2, failed: 0, errors: null });
    fireEvent.change(input, { target: { files: [file] } });
    await waitFor(() => expect(onImport).toHaveBeenCalled());
    expect(await screen.findByText('导入完成：成功 0 条，跳过 2 条，失败 0 条')).toBeTruthy();
    expect(onImported).not.toHaveBeenCalled();
  });

  it('shows the refusal of an export', async () => {
    const { exportFn } = setup(null, vi.fn().mockRejectedValue(new Error('无权访问')));
    fireEvent.click(screen.getByRole('button', { name: /导\s*出/ }));
    await waitFor(() => expect(exportFn).toHaveBeenCalled());
    expect(await screen.findByText('无权访问')).toBeTruthy();
  });
});
