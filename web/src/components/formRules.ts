import type { FormRule } from 'antd';

/** The rule of a box that must repeat another field of the form (a new password typed twice). */
export function repeatsField(name: string, message: string): FormRule {
  return ({ getFieldValue }) => ({
    validator: (_, value: unknown) =>
      !value || value === getFieldValue(name) ? Promise.resolve() : Promise.reject(new Error(message)),
  });
}
