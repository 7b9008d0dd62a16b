export declare const DEVELOPER_MARKERS: ReadonlyArray<[string, RegExp]>;
export declare function developerMarkers(text: string): string[];
