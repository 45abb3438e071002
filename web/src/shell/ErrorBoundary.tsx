import { Component, type ErrorInfo, type ReactNode } from 'react';
import { reportCrash } from '../desktop/crashReporter';
import { ServerErrorPage } from './StatusPages';

interface Props {
  children: ReactNode;
  /** The boundary clears itself whenever this changes (the current path). */
  resetKey?: string;
}

interface State {
  error: Error | null;
  resetKey?: string;
}

/** Shows the error page instead of a page that failed to render, and reports the failure. */
export default class ErrorBoundary extends Component<Props, State> {
  state: State = { error: null, resetKey: this.props.resetKey };

  static getDerivedStateFromError(error: Error): Partial<State> {
    return { error };
  }

  static getDerivedStateFromProps(props: Props, state: State): Partial<State> | null {
    if (props.resetKey !== state.resetKey) return { error: null, resetKey: props.resetKey };
    return null;
  }

  componentDidCatch(error: Error, info: ErrorInfo): void {
    reportCrash(error, info.componentStack ?? undefined);
  }

  render() {
    if (this.state.error) {
      return <ServerErrorPage onRetry={() => this.setState({ error: null })} />;
    }
    return this.props.children;
  }
}
