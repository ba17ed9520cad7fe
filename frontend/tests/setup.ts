// The DOM helpers wait for what must appear up to a bound that a busy two-core CI machine
// keeps, not the library's default second, which a loaded machine misses now and then.
import { configure } from '@testing-library/dom';

configure({ asyncUtilTimeout: 10_000 });
